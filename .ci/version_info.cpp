// Prints the version resource of a Windows program the way Windows itself reads it
// (GetFileVersionInfo, VerQueryValue), one "Name: value" line per field, so that CI can check
// under wine what a file's properties would show. Usage: version_info PROGRAM.exe
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The string FIELD of the U.S. English, Unicode block, or "" when it is missing.
std::wstring StringField(const std::vector<char>& info, const wchar_t* field) {
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), path.c_str(), &value, &length) == 0 || length == 0) {
    return L"";
  }
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 2) {
    std::printf("Usage: version_info PROGRAM.exe\n");
    return 1;
  }
  const DWORD size = GetFileVersionInfoSizeW(argv[1], nullptr);
  std::vector<char> info(size);
  if (size == 0 || GetFileVersionInfoW(argv[1], 0, size, info.data()) == 0) {
    std::printf("No version resource in %ls\n", argv[1]);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length) != 0 &&
      fixed_length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto part = [](DWORD half, bool high) {
      return static_cast<unsigned>(high ? HIWORD(half) : LOWORD(half));
    };
    std::printf("FILEVERSION: %u.%u.%u.%u\n", part(fixed->dwFileVersionMS, true),
                part(fixed->dwFileVersionMS, false), part(fixed->dwFileVersionLS, true),
                part(fixed->dwFileVersionLS, false));
  }
  for (const wchar_t* field : {L"ProductName", L"ProductVersion", L"FileVersion",
                               L"FileDescription", L"LegalCopyright", L"OriginalFilename"}) {
    std::printf("%ls: %ls\n", field, StringField(info, field).c_str());
  }
  return 0;
}
