// The parallel deflate of CWS bodies: round trips around the piece boundaries through Kestrune's
// own inflater and Python's zlib, the same bytes for any number of threads, how a body is cut
// into pieces and how the pieces are joined, the size against a single stream, failures in the
// middle of the body, threads and memory that the system refuses, and Kestrune-pack with
// --threads as a user runs it (under wine too).
#include "swf/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_tool.h"
#include "swf/compressed_header.h"
#include "swf/compression.h"
#include "tool/worker_threads.h"
#include "zlib_deflate.h"

namespace {

constexpr std::size_t kPiece = kShortDeflatePiece;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Compressible like the tags of a movie (words from a small set), with stretches of noise, so
// that no two pieces deflate alike.
Bytes Body(std::size_t length, unsigned seed = 3) {
  const std::string words[] = {"DefineShape ", "PlaceObject2 ",        "ShowFrame ",
                               "DoABC ",       "DefineBitsLossless2 ", "\x01\x02\x03"};
  std::mt19937 random(seed);
  Bytes bytes;
  bytes.reserve(length + 256);
  while (bytes.size() < length) {
    if (random() % 97 == 0) {
      for (int i = 0; i < 200; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(random()));
      }
    } else {
      const std::string& word = words[random() % 6];
      bytes.insert(bytes.end(), word.begin(), word.end());
    }
  }
  bytes.resize(length);
  return bytes;
}

// English-like text whose words follow Zipf's law: 20000 words of 1 to 12 letters (the letters
// about as often as in English), the word of rank r drawn with weight r^-exponent. With 1.6,
// deflate shrinks it to 15%, and its blocks of 16383 symbols span over 400 KiB of it: the kind of
// text on which pieces cost the most. Made with the generator's own numbers, so it is the same
// on every system.
Bytes ZipfText(std::size_t length, double exponent = 1.6, unsigned seed = 7) {
  std::mt19937 random(seed);
  const auto below = [&random](std::uint32_t n) {
    return static_cast<std::uint32_t>(random() % n);
  };
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  const int letter_weights[] = {12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3,
                                2,  2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
  std::string weighted_letters;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    weighted_letters.append(static_cast<std::size_t>(letter_weights[i]), letters[i]);
  }
  const int word_lengths[] = {1, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < 20000) {
    std::string word;
    const int letters_in_word = word_lengths[below(std::size(word_lengths))];
    for (int i = 0; i < letters_in_word; ++i) {
      word += weighted_letters[below(static_cast<std::uint32_t>(weighted_letters.size()))];
    }
    if (seen.insert(word).second) {
      words.push_back(word);
    }
  }
  std::vector<double> cumulative;
  double total = 0;
  for (std::size_t rank = 1; rank <= words.size(); ++rank) {
    total += std::pow(static_cast<double>(rank), -exponent);
    cumulative.push_back(total);
  }
  Bytes text;
  text.reserve(length + 16);
  while (text.size() < length) {
    const double at = (static_cast<double>(random()) + 0.5) / 4294967296.0 * total;
    const std::size_t rank = static_cast<std::size_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), at) - cumulative.begin());
    const std::string& word = words[std::min(rank, words.size() - 1)];
    text.insert(text.end(), word.begin(), word.end());
    text.push_back(' ');
  }
  text.resize(length);
  return text;
}

// Text with stretches of random bytes, tens of KiB long, that deflate stores as they are: stored
// blocks in the middle of pieces, after compressed ones, and pieces that start or end in them.
Bytes MixedBody(std::size_t length, unsigned seed = 11) {
  std::mt19937 random(seed);
  Bytes bytes = Body(length, seed);
  for (std::size_t at = 20000 + random() % 50000; at < length; at += 100000 + random() % 150000) {
    const std::size_t end = std::min(length, at + 30000 + random() % 50000);
    for (std::size_t i = at; i < end; ++i) {
      bytes[i] = static_cast<std::uint8_t>(random());
    }
  }
  return bytes;
}

// Where each piece of a body of length bytes starts, and its end.
std::vector<std::uint64_t> PieceStarts(std::uint64_t length) {
  std::vector<std::uint64_t> starts{0};
  for (std::uint64_t offset = 0; offset < length;) {
    offset += DeflatePieceLength(offset, length);
    starts.push_back(offset);
  }
  return starts;
}

// Hands out data in reads of at most chunk bytes (not a divisor of a piece, so reads straddle
// the pieces); the read numbered fail_at (from 1) fails, or throws when it is to throw.
struct Source {
  const Bytes& data;
  std::size_t fail_at = 0;  // 0: none fails
  bool throws = false;
  std::size_t chunk = 50000;
  std::size_t calls = 0;
  std::size_t position = 0;

  ByteReader Reader() {
    return [this](std::uint8_t* out, std::size_t capacity, std::size_t& got) {
      if (++calls == fail_at) {
        if (throws) {
          throw std::bad_alloc();
        }
        return false;
      }
      got = std::min({capacity, chunk, data.size() - position});
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), got, out);
      position += got;
      return true;
    };
  }
};

// Keeps what it is given; the write numbered fail_at (from 1) fails.
struct Sink {
  std::size_t fail_at = 0;
  std::size_t calls = 0;
  Bytes data;

  ByteWriter Writer() {
    return [this](const std::uint8_t* in, std::size_t length) {
      if (++calls == fail_at) {
        return false;
      }
      data.insert(data.end(), in, in + length);
      return true;
    };
  }
};

Bytes Deflated(const Bytes& body, unsigned threads) {
  Source source{body};
  Sink sink;
  EXPECT_EQ(
      DeflateZlibParallel(source.Reader(), sink.Writer(), body.size(), threads, SystemThreads()),
      CodecResult::kOk)
      << threads << " threads";
  return sink.data;
}

Bytes SingleStream(const Bytes& body) {
  Source source{body};
  Sink sink;
  EXPECT_EQ(DeflateZlib(source.Reader(), sink.Writer(), body.size()), CodecResult::kOk);
  return sink.data;
}

Bytes Inflated(const Bytes& stream, std::uint64_t expected) {
  Source source{stream};
  Sink sink;
  EXPECT_EQ(InflateZlib(source.Reader(), sink.Writer(), expected), CodecResult::kOk);
  return sink.data;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A deflate block of a zlib stream, as zlib's inflater finds it: the bits it spans, counted from
// the stream's first, and the bytes of the body it gives.
struct Block {
  std::uint64_t first_bit;
  std::uint64_t end_bit;  // the bit after it
  std::uint64_t output_start;
  std::uint64_t output_end;
  unsigned type;  // BTYPE: 0 stored, 1 fixed codes, 2 codes of its own

  bool empty() const { return output_start == output_end; }
};

std::vector<Block> Blocks(const Bytes& stream, std::size_t body_length) {
  std::vector<Block> blocks;
  Bytes out(body_length + 1);
  Bytes in = stream;
  z_stream inflater{};
  EXPECT_EQ(inflateInit(&inflater), Z_OK);
  inflater.next_in = in.data();
  inflater.avail_in = static_cast<uInt>(in.size());
  inflater.next_out = out.data();
  inflater.avail_out = static_cast<uInt>(out.size());
  std::uint64_t first_bit = 0;
  std::uint64_t output_start = 0;
  bool header_read = false;
  bool final_read = false;
  for (;;) {
    // With Z_BLOCK, inflate stops after the zlib header and after each block, the final one too,
    // before the checksum.
    const int status = inflate(&inflater, Z_BLOCK);
    if (status == Z_STREAM_END) {
      EXPECT_TRUE(final_read);
      break;
    }
    if (status != Z_OK || (inflater.data_type & 128) == 0 || final_read) {
      ADD_FAILURE() << "inflate stopped with " << status << " inside a block or after the end";
      break;
    }
    // data_type holds how many bits of the last byte taken are not read yet, and 64 once the
    // final block is read.
    const std::uint64_t bit = 8 * inflater.total_in - static_cast<unsigned>(inflater.data_type & 7);
    if (header_read) {
      // BFINAL, then BTYPE in the next two bits, from the lowest of each byte.
      const auto stream_bit = [&stream](std::uint64_t at) {
        return static_cast<unsigned>(stream[at / 8] >> (at % 8)) & 1U;
      };
      const unsigned type = stream_bit(first_bit + 1) | stream_bit(first_bit + 2) << 1;
      blocks.push_back({first_bit, bit, output_start, inflater.total_out, type});
      final_read = (inflater.data_type & 64) != 0;
    }
    header_read = true;
    first_bit = bit;
    output_start = inflater.total_out;
  }
  inflateEnd(&inflater);
  return blocks;
}

struct SizeCase {
  const char* name;
  std::size_t length;
};

// Around the lengths where the pieces change: one piece, long pieces, short pieces.
const SizeCase kSizes[] = {
    {"empty", 0},
    {"one byte", 1},
    {"the longest body of one piece", kOneStreamLength},
    {"a long piece and one byte", kOneStreamLength + 1},
    {"long pieces and a part", 3 * kLongDeflatePiece + 4321},
    {"the longest body of long pieces", kLongPieceBodies},
    {"short pieces and one byte", kLongPieceBodies + 1},
};

TEST(ParallelDeflate, RoundTripsAndIsTheSameForAnyThreads) {
  // 0 and 1000 are brought into the range 1 to 256; 256 is more threads than pieces.
  const unsigned thread_counts[] = {2, 3, 7, 256, 0, 1000};
  for (const SizeCase& c : kSizes) {
    const Bytes body = Body(c.length);
    const Bytes one_thread = Deflated(body, 1);
    EXPECT_EQ(Inflated(one_thread, body.size()), body) << c.name;
    for (const unsigned threads : thread_counts) {
      EXPECT_EQ(Deflated(body, threads), one_thread) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(ParallelDeflate, LongerBodiesRoundTripAndAreTheSameForAnyThreads) {
  const SizeCase sizes[] = {
      {"2 MiB and a part: long pieces", 2 * kMiB + 12345},
      {"16 MiB and a byte: more short pieces than threads", 16 * kMiB + 1},
  };
  for (const SizeCase& c : sizes) {
    const Bytes body = Body(c.length, 23);
    const Bytes one_thread = Deflated(body, 1);
    EXPECT_EQ(Inflated(one_thread, body.size()), body) << c.name;
    for (const unsigned threads : {2U, 3U, 256U}) {
      EXPECT_EQ(Deflated(body, threads), one_thread) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(ParallelDeflate, StoredBlocksInThePiecesRoundTrip) {
  // Each piece is joined to the one before as deflate wrote it: a stored block in it must still
  // start its bytes on a byte boundary of the whole stream.
  for (const std::size_t length : {std::size_t{3} * kMiB + 99, std::size_t{7} * kMiB}) {
    const Bytes body = MixedBody(length);
    const Bytes one_thread = Deflated(body, 1);
    EXPECT_EQ(Inflated(one_thread, body.size()), body) << length << " bytes";
    EXPECT_EQ(Deflated(body, 3), one_thread) << length << " bytes";
    // Stored blocks after others of their piece, which the join must not move off their bytes.
    const std::vector<std::uint64_t> starts = PieceStarts(body.size());
    const std::vector<Block> blocks = Blocks(one_thread, body.size());
    EXPECT_GT(std::count_if(blocks.begin(), blocks.end(),
                            [&starts](const Block& b) {
                              return b.type == 0 && !b.empty() &&
                                     !std::binary_search(starts.begin(), starts.end(),
                                                         b.output_start);
                            }),
              2)
        << length << " bytes";
  }
}

TEST(ParallelDeflate, PiecesGoByTheBodysLength) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint64_t count;
    std::size_t piece;  // of every piece but the last
    std::size_t last;
  };
  const Case cases[] = {
      {"empty: one empty piece", 0, 1, 0, 0},
      {"one byte", 1, 1, 1, 1},
      {"the longest body of one piece", kOneStreamLength, 1, kOneStreamLength, kOneStreamLength},
      {"a long piece and one byte", kOneStreamLength + 1, 2, kLongDeflatePiece, 1},
      {"long pieces and a part", 3 * kMiB + 4321, 4, kLongDeflatePiece, 4321},
      {"the longest body of long pieces", kLongPieceBodies, 4, kLongDeflatePiece,
       kLongDeflatePiece},
      {"short pieces and one byte", kLongPieceBodies + 1, 33, kShortDeflatePiece, 1},
      {"64 MiB", 64 * kMiB, 512, kShortDeflatePiece, kShortDeflatePiece},
      {"the body of the longest movie", 0xFFFFFFFFULL - 8, 32768, kShortDeflatePiece, 131063},
  };
  for (const Case& c : cases) {
    std::uint64_t count = 0;
    std::size_t last = 0;
    std::uint64_t offset = 0;
    do {
      last = DeflatePieceLength(offset, c.length);
      if (offset + last < c.length) {
        EXPECT_EQ(last, c.piece) << c.name << ", at " << offset;
      }
      offset += last;
      ++count;
    } while (offset < c.length);
    EXPECT_EQ(offset, c.length) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(DeflatePieceCount(c.length), c.count) << c.name;
    EXPECT_EQ(LongestDeflatePiece(c.length), std::max(c.piece, c.last)) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

TEST(ParallelDeflate, EachPieceStartsOnAByteAfterTheShortestFill) {
  // A piece's last block ends where it ends, and the piece is then filled to the end of the byte
  // with empty blocks: none when it ends on a byte boundary; for an even number of bits held,
  // empty blocks with the fixed codes, of 10 bits each, as few as end on a byte boundary; for an
  // odd number, which those cannot fill, an empty stored block. Measured on the stream as zlib's
  // inflater reads it.
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"text", Body(7 * kMiB + 123, 13)},
      {"Zipf text", ZipfText(3 * kMiB + 777)},
      {"text with stored stretches", MixedBody(6 * kMiB + 5)},
  };
  int on_a_byte = 0;
  int even = 0;
  int odd = 0;
  for (const Case& c : cases) {
    const std::vector<Block> blocks = Blocks(Deflated(c.body, 7), c.body.size());
    const std::vector<std::uint64_t> starts = PieceStarts(c.body.size());
    std::size_t fills = 0;
    std::size_t next = 0;  // a block not yet looked at
    for (std::size_t piece = 1; piece + 1 < starts.size(); ++piece) {
      const std::uint64_t start = starts[piece];
      // The last block of the piece before, then the empty ones, then the piece's first.
      while (next < blocks.size() && (blocks[next].empty() || blocks[next].output_end < start)) {
        ++next;
      }
      ASSERT_LT(next + 1, blocks.size()) << c.name << ", piece " << piece;
      ASSERT_EQ(blocks[next].output_end, start) << c.name << ": no block ends at piece " << piece;
      const std::uint64_t blocks_end = blocks[next].end_bit;
      std::size_t first = next + 1;
      while (first < blocks.size() && blocks[first].empty()) {
        ++first;
      }
      ASSERT_LT(first, blocks.size()) << c.name << ", piece " << piece;
      const std::size_t empty_blocks = first - next - 1;
      const std::uint64_t fill = blocks[first].first_bit - blocks_end;
      const unsigned held = static_cast<unsigned>(blocks_end % 8);
      EXPECT_EQ(blocks[first].first_bit % 8, 0U) << c.name << ", piece " << piece;
      if (held == 0) {
        EXPECT_EQ(empty_blocks, 0U) << c.name << ", piece " << piece;
        ++on_a_byte;
      } else if (held % 2 == 0) {
        EXPECT_EQ(empty_blocks, (8 - held) / 2) << c.name << ", piece " << piece;
        EXPECT_EQ(fill, 10 * empty_blocks) << c.name << ", piece " << piece;
        ++even;
      } else {
        EXPECT_EQ(empty_blocks, 1U) << c.name << ", piece " << piece;
        // BFINAL and BTYPE, zero bits to the byte's end, then LEN and NLEN.
        EXPECT_EQ(fill, 3 + (8 - (held + 3) % 8) % 8 + 32) << c.name << ", piece " << piece;
        ++odd;
      }
      fills += empty_blocks;
      next = first;
    }
    // No empty block anywhere else.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(blocks.begin(), blocks.end(),
                                                     [](const Block& b) { return b.empty(); })),
              fills)
        << c.name;
  }
  // The bodies hold every kind of end of a piece.
  EXPECT_GT(on_a_byte, 0);
  EXPECT_GT(even, 0);
  EXPECT_GT(odd, 0);
}

TEST(ParallelDeflate, IncompressibleBodyRoundTrips) {
  // Every piece is stored, a little longer than it was: the output's room must hold it.
  std::mt19937 random(17);
  Bytes body(kLongPieceBodies + 5 * kPiece + 3);
  for (std::uint8_t& byte : body) {
    byte = static_cast<std::uint8_t>(random());
  }
  const Bytes stream = Deflated(body, 7);
  EXPECT_GT(stream.size(), body.size());
  EXPECT_EQ(Inflated(stream, body.size()), body);
  EXPECT_EQ(Deflated(body, 1), stream);
}

TEST(ParallelDeflate, OnePieceIsExactlyTheSingleStream) {
  // With no piece before it and a finish at its end, a lone piece is what zlib alone writes: up
  // to the longest body of one piece, of any kind.
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"empty", Body(0)},
      {"one byte", Body(1)},
      {"text", Body(kOneStreamLength)},
      {"Zipf text", ZipfText(kOneStreamLength - 1)},
      {"text with stored stretches", MixedBody(kOneStreamLength)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Deflated(c.body, 4) == SingleStream(c.body)) << c.name;
  }
}

TEST(ParallelDeflate, IsWithinATenthOfAPercentOfTheSingleStreamButInShortPiecesOfZipfText) {
  struct Case {
    const char* name;
    Bytes body;
    double most;  // the largest stream, as a share of the single stream
  };
  const Case cases[] = {
      {"text in short pieces", Body(8 << 20, 5), 1.001},
      // Text on which pieces cost the most (deflate shrinks it to 13%, and a block of 16383
      // symbols spans 400 KiB of it, so that each piece brings a block and its code tables of its
      // own). In long pieces, 0.02% larger than the single stream. In short ones, each ended with
      // the fewest bits of empty blocks, 0.12%: the price of a memory at most pigz's for the
      // longest bodies, which only such text pays.
      {"Zipf text in long pieces", ZipfText(kLongPieceBodies, 1.7), 1.001},
      {"Zipf text in short pieces", ZipfText(16 * kMiB, 1.7), 1.0013},
  };
  for (const Case& c : cases) {
    const double pieces = static_cast<double>(Deflated(c.body, 8).size());
    const double single = static_cast<double>(SingleStream(c.body).size());
    EXPECT_LE(pieces, single * c.most)
        << c.name << ": pieces " << pieces << ", single stream " << single;
  }
}

TEST(ParallelDeflate, RealMoviesAreWithinATenthOfAPercentOfTheSingleStream) {
  // The movies that sites ship, from npm packages, which this repository may not hold:
  // bench/real_movies.sh fetches them and names their folder in KESTRUNE_REAL_MOVIES. Each body,
  // uncompressed or inflated from its CWS movie, packs to at most 0.1% (or 64 bytes) more than
  // zlib's single stream at level 9.
  const char* folder = std::getenv("KESTRUNE_REAL_MOVIES");
  if (folder == nullptr || *folder == '\0') {
    GTEST_SKIP() << "KESTRUNE_REAL_MOVIES names no folder of movies";
  }
  std::size_t measured = 0;
  for (const std::string& name : ListFolder(folder)) {
    const Bytes movie = ReadFile(std::string(folder) + "/" + name);
    if (movie.size() < kMovieHeaderLength || (movie[0] != 'F' && movie[0] != 'C') ||
        movie[1] != 'W' || movie[2] != 'S') {
      continue;
    }
    std::uint32_t file_length = 0;
    for (int i = 0; i < 4; ++i) {
      file_length |= std::uint32_t{movie[4 + i]} << (8 * i);
    }
    Bytes body(movie.begin() + kMovieHeaderLength, movie.end());
    if (movie[0] == 'C') {
      body = Inflated(body, file_length - kMovieHeaderLength);
    }
    const double pieces = static_cast<double>(Deflated(body, 8).size());
    const double single = static_cast<double>(SingleStream(body).size());
    EXPECT_LE(pieces, std::max(single * 1.001, single + 64))
        << name << ": pieces " << pieces << ", single stream " << single;
    ++measured;
  }
  EXPECT_GT(measured, 0U) << "no SWF movie in " << folder;
}

enum class Fault { kPiece, kWrite, kRead, kReadThrows, kInputShort, kInputLong };

struct FaultCase {
  const char* name;
  unsigned threads;
  Fault fault;
  std::size_t at;  // the piece, or the numbered call (from 1) of the writer or the reader
  CodecResult result;
};

// 44 short pieces and a part: the writer is called for the header (call 1), each piece (calls 2
// to 46, piece 5 at call 7) and the checksum (call 47); the reader three times for each piece
// (50000, 50000 and 31072 bytes), so piece 5 at calls 16 to 18.
const FaultCase kFaults[] = {
    {"piece 5 fails, one thread", 1, Fault::kPiece, 5, CodecResult::kDamaged},
    {"piece 5 fails, 7 threads", 7, Fault::kPiece, 5, CodecResult::kOutOfMemory},
    {"the last piece fails, 7 threads", 7, Fault::kPiece, 44, CodecResult::kDamaged},
    {"the write of piece 5 fails, 7 threads", 7, Fault::kWrite, 7, CodecResult::kWriteFailed},
    {"the write of the checksum fails, 7 threads", 7, Fault::kWrite, 47, CodecResult::kWriteFailed},
    {"a read in piece 5 fails, 7 threads", 7, Fault::kRead, 17, CodecResult::kReadFailed},
    {"a read in piece 5 throws, 7 threads", 7, Fault::kReadThrows, 17, CodecResult::kOutOfMemory},
    {"the input ends before its length, 7 threads", 7, Fault::kInputShort, 0,
     CodecResult::kTooShort},
    {"the input goes on past its length, 7 threads", 7, Fault::kInputLong, 0,
     CodecResult::kTooLong},
};

TEST(ParallelDeflate, FailureInTheMiddleFailsTheWhole) {
  const Bytes body = Body(kLongPieceBodies + 12 * kPiece + 999, 9);
  const Bytes good = Deflated(body, 1);
  for (const FaultCase& c : kFaults) {
    Source source{body};
    Sink sink;
    std::uint64_t length = body.size();
    std::atomic<bool> fired{false};
    PieceHook hook;
    switch (c.fault) {
      case Fault::kPiece:
        hook = [&c, &fired](std::uint64_t piece) {
          if (piece != c.at) {
            return CodecResult::kOk;
          }
          fired = true;
          return c.result;
        };
        break;
      case Fault::kWrite:
        sink.fail_at = c.at;
        break;
      case Fault::kReadThrows:
        source.throws = true;
        [[fallthrough]];
      case Fault::kRead:
        source.fail_at = c.at;
        break;
      case Fault::kInputShort:
        length += 1000;
        break;
      case Fault::kInputLong:
        length -= 1000;
        break;
    }
    const CodecResult result = DeflateZlibParallel(source.Reader(), sink.Writer(), length,
                                                   c.threads, SystemThreads(), hook);
    EXPECT_STREQ(CodecResultName(result), CodecResultName(c.result)) << c.name;
    // Nothing past the failure: the writer and the reader are not called again, and what was
    // written is the start of the good stream, without its end.
    EXPECT_TRUE(IsPrefix(sink.data, good)) << c.name;
    EXPECT_LT(sink.data.size(), good.size()) << c.name;
    switch (c.fault) {
      case Fault::kPiece:
        EXPECT_TRUE(fired) << c.name;
        break;
      case Fault::kWrite:
        EXPECT_EQ(sink.calls, c.at) << c.name;
        break;
      case Fault::kRead:
      case Fault::kReadThrows:
        EXPECT_EQ(source.calls, c.at) << c.name;
        EXPECT_LT(source.position, body.size()) << c.name;
        break;
      case Fault::kInputShort:
      case Fault::kInputLong:
        EXPECT_EQ(source.position, body.size()) << c.name;
        break;
    }
  }
}

// ---- Threads and memory that the system refuses

enum class Refusal { kThreadStart, kMemory, kPiecesGivenBack };

struct RefusalCase {
  const char* name;
  unsigned threads;
  Refusal refusal;
  // kThreadStart: the thread of this worker (from 1) and of every later one is refused.
  // kMemory: the memory of this thread (0 the calling thread, n worker n) and of every later
  // one runs out, from its allocation numbered allocation (from 1) on.
  // kPiecesGivenBack: a worker has no memory for the first piece it takes (1), or for any (0).
  std::size_t at;
  std::size_t allocation;
  std::size_t most_workers;  // worker threads that may deflate a piece
  CodecResult result;
};

// A thread's allocations: its pieces' buffers first (input and output for each; the calling
// thread has one piece, each of the first half of the workers two, the others one), then zlib's
// state, which deflateInit2 takes in blocks.
const RefusalCase kRefusals[] = {
    {"the first worker's thread is refused: the calling thread alone", 7, Refusal::kThreadStart, 1,
     0, 0, CodecResult::kOk},
    {"the fourth worker's thread is refused: three workers", 7, Refusal::kThreadStart, 4, 0, 3,
     CodecResult::kOk},
    {"no memory for worker 3's pieces: two workers", 7, Refusal::kMemory, 3, 1, 2,
     CodecResult::kOk},
    {"no memory for worker 2's second piece: one worker", 7, Refusal::kMemory, 2, 3, 1,
     CodecResult::kOk},
    {"no memory for worker 2's zlib state: one worker", 7, Refusal::kMemory, 2, 5, 1,
     CodecResult::kOk},
    {"no memory for any worker: the calling thread alone", 7, Refusal::kMemory, 1, 1, 0,
     CodecResult::kOk},
    {"a worker gives the first piece it takes back", 7, Refusal::kPiecesGivenBack, 1, 0, 7,
     CodecResult::kOk},
    {"every worker gives every piece back", 7, Refusal::kPiecesGivenBack, 0, 0, 7,
     CodecResult::kOk},
    {"no memory for the calling thread's piece", 7, Refusal::kMemory, 0, 1, 0,
     CodecResult::kOutOfMemory},
    {"no memory for the calling thread's zlib state, one thread", 1, Refusal::kMemory, 0, 3, 0,
     CodecResult::kOutOfMemory},
};

struct Attempt {
  std::uint64_t piece;
  std::thread::id thread;
  bool given_back;
};

// The system's threads, but from worker number refused_from on (from 1; 0 for never) none: the
// starts asked for after the first refusal are refused too.
class RefusingThreads final : public ThreadStarter {
 public:
  explicit RefusingThreads(std::size_t refused_from) : refused_from_(refused_from) {}
  std::unique_ptr<StartedThread> Start(void (*run)(void*), void* context,
                                       std::size_t stack_length) const override {
    ++started_;
    if (refused_from_ != 0 && started_ >= refused_from_) {
      refused_ = refused_ || started_ == refused_from_;
      return nullptr;
    }
    return SystemThreads().Start(run, context, stack_length);
  }
  bool refused() const { return refused_; }

 private:
  std::size_t refused_from_;
  mutable std::size_t started_ = 0;
  mutable bool refused_ = false;
};

TEST(ParallelDeflate, RefusedThreadsAndMemoryLeaveTheSameBytes) {
  const Bytes body = Body(kLongPieceBodies + 12 * kPiece + 999, 9);
  const std::size_t pieces = 45;
  const Bytes good = Deflated(body, 1);
  const std::thread::id calling_thread = std::this_thread::get_id();
  for (const RefusalCase& c : kRefusals) {
    std::mutex mutex;
    std::condition_variable given_back;
    std::vector<Attempt> attempts;
    bool fired = false;
    std::vector<std::size_t> allocations;  // for each thread, the allocations asked for
    DeflateFaults faults;
    faults.before_piece = [&](std::uint64_t piece) {
      std::unique_lock<std::mutex> lock(mutex);
      const bool on_worker = std::this_thread::get_id() != calling_thread;
      if (c.refusal == Refusal::kPiecesGivenBack && !on_worker) {
        // Each piece is left to the workers until one has given a piece back: a worker is
        // then sure to take one.
        given_back.wait(lock, [&fired] { return fired; });
      }
      const bool give_back =
          c.refusal == Refusal::kPiecesGivenBack && on_worker && (c.at == 0 || !fired);
      attempts.push_back({piece, std::this_thread::get_id(), give_back});
      if (give_back) {
        fired = true;
        given_back.notify_all();
        return CodecResult::kOutOfMemory;
      }
      return CodecResult::kOk;
    };
    // From worker number c.at on, the system has no room for another thread.
    RefusingThreads starter(c.refusal == Refusal::kThreadStart ? c.at : 0);
    if (c.refusal == Refusal::kMemory) {
      faults.allocate = [&c, &fired, &allocations](std::size_t thread) {
        allocations.resize(std::max(allocations.size(), thread + 1));
        const std::size_t number = ++allocations[thread];
        if (thread < c.at || (thread == c.at && number < c.allocation)) {
          return true;
        }
        fired = fired || (thread == c.at && number == c.allocation);
        return false;
      };
    }
    Source source{body};
    Sink sink;
    const CodecResult result = DeflateZlibParallel(source.Reader(), sink.Writer(), body.size(),
                                                   c.threads, starter, faults);
    fired = fired || starter.refused();
    EXPECT_TRUE(fired) << c.name;
    EXPECT_STREQ(CodecResultName(result), CodecResultName(c.result)) << c.name;
    if (c.result != CodecResult::kOk) {
      EXPECT_TRUE(sink.data.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(sink.data == good) << c.name;
    // Every piece is deflated once, on a worker or on the calling thread, and a piece given
    // back once more, on the calling thread.
    std::vector<std::thread::id> workers;
    std::vector<int> deflated(pieces, 0);
    for (const Attempt& attempt : attempts) {
      ASSERT_LT(attempt.piece, pieces) << c.name;
      if (attempt.thread != calling_thread &&
          std::find(workers.begin(), workers.end(), attempt.thread) == workers.end()) {
        workers.push_back(attempt.thread);
      }
      if (attempt.given_back) {
        const auto redone = std::find_if(
            attempts.begin(), attempts.end(), [&attempt, calling_thread](const Attempt& other) {
              return other.piece == attempt.piece && other.thread == calling_thread;
            });
        EXPECT_TRUE(redone != attempts.end()) << c.name << ", piece " << attempt.piece;
      } else {
        ++deflated[attempt.piece];
      }
    }
    EXPECT_EQ(deflated, std::vector<int>(pieces, 1)) << c.name;
    EXPECT_LE(workers.size(), c.most_workers) << c.name;
  }
}

TEST(ParallelDeflate, PythonsZlibReadsEveryStream) {
  REQUIRE_PYTHON3();
  TempFolder folder;
  std::vector<Bytes> bodies;
  for (const SizeCase& c : kSizes) {
    bodies.push_back(Body(c.length));
  }
  bodies.push_back(Body(16 * kMiB + 1, 23));  // more short pieces than threads
  bodies.push_back(MixedBody(7 * kMiB));      // stored blocks in the pieces
  std::string expected;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    WriteFile(folder / ("body" + std::to_string(i)), bodies[i]);
    WriteFile(folder / ("stream" + std::to_string(i)), Deflated(bodies[i], 7));
    expected += std::to_string(i) + " True True 0\n";
  }
  EXPECT_EQ(RunPython(folder.path(),
                      "import zlib\n"
                      "for i in range(" +
                          std::to_string(bodies.size()) +
                          "):\n"
                          "    d = zlib.decompressobj()\n"
                          "    out = d.decompress(open(f'stream{i}', 'rb').read())\n"
                          "    print(i, out == open(f'body{i}', 'rb').read(), d.eof, "
                          "len(d.unused_data))\n"),
            expected);
}

// ---- Kestrune-pack --threads N, natively and as Kestrune-pack.exe under wine

const std::string kPack = "Kestrune-pack";

// Version 10, 550 x 400 pixels (L = 9), 24 fps, FrameCount 1, FileLength set to the size.
Bytes Movie(std::size_t size) {
  const Bytes head = {'F',  'W',  'S',  10,   0,    0,    0,    0,    0x78, 0x00, 0x05,
                      0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x18, 0x01, 0x00};
  Bytes movie = head;
  const Bytes rest = Body(size - head.size(), 21);
  movie.insert(movie.end(), rest.begin(), rest.end());
  for (int i = 0; i < 4; ++i) {
    movie[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return movie;
}

// The CWS movie that packing movie must give: what the codec writes in this process.
Bytes Packed(const Bytes& movie) {
  const Bytes body(movie.begin() + kMovieHeaderLength, movie.end());
  const MovieHeader header =
      BuildMovieHeader(Compression::kZlib, movie[3], static_cast<std::uint32_t>(movie.size()));
  Bytes packed(header.begin(), header.end());
  const Bytes stream = Deflated(body, 3);
  packed.insert(packed.end(), stream.begin(), stream.end());
  return packed;
}

class ParallelPack : public ::testing::Test {
 protected:
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.folder = folder_.path();
    return RunProgram(program, args, options);
  }

  TempFolder folder_;
};

TEST_F(ParallelPack, SameMovieForAnyThreadsAndUnpacksToTheOriginal) {
  const Bytes movie = Movie(9 * kPiece + 777);
  const Bytes packed = Packed(movie);
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"the default, one per processor", {}}, {"--threads 1", {"--threads", "1"}},
      {"--threads 2", {"--threads", "2"}},    {"--threads 3", {"--threads", "3"}},
      {"--threads 7", {"--threads", "7"}},    {"--threads 256", {"--threads", "256"}},
  };
  for (const Case& c : cases) {
    WriteFile(folder_ / "movie.swf", movie);
    std::vector<std::string> args = c.options;
    args.push_back("movie.swf");
    const RunResult pack = Run(kPack, args);
    EXPECT_EQ(pack.out, "Kestrune-pack: Done.\n") << c.name;
    EXPECT_EQ(pack.exit_status, 0) << c.name;
    // The same bytes as this build's codec writes: natively, and from the Windows build.
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == packed) << c.name;
    const RunResult unpack = Run("Kestrune-unpack", {"movie.swf"});
    EXPECT_EQ(unpack.exit_status, 0) << c.name;
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == movie) << c.name;
  }
}

TEST_F(ParallelPack, SameLongMovieForAnyThreads) {
  // More short pieces than threads.
  const Bytes movie = Movie(16 * kMiB + 777);
  const Bytes packed = Packed(movie);
  for (const char* threads : {"1", "3", "256"}) {
    WriteFile(folder_ / "movie.swf", movie);
    const RunResult pack = Run(kPack, {"--threads", threads, "movie.swf"});
    EXPECT_EQ(pack.out, "Kestrune-pack: Done.\n") << threads << " threads";
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == packed) << threads << " threads";
  }
  const RunResult unpack = Run("Kestrune-unpack", {"movie.swf"});
  EXPECT_EQ(unpack.exit_status, 0);
  EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == movie);
}

TEST_F(ParallelPack, ThreadsGoWithLzmaInEitherOrder) {
  Bytes movie = Movie(3 * kPiece);
  movie[3] = 13;  // a ZWS movie needs version 13
  for (const auto& args : {std::vector<std::string>{"--threads", "3", "--lzma", "movie.swf"},
                           std::vector<std::string>{"--lzma", "--threads", "3", "movie.swf"}}) {
    WriteFile(folder_ / "movie.swf", movie);
    const RunResult pack = Run(kPack, args);
    EXPECT_EQ(pack.out, "Kestrune-pack: Done.\n") << args[0];
    const Bytes packed = ReadFile(folder_ / "movie.swf");
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 3), "ZWS") << args[0];
  }
}

TEST_F(ParallelPack, RefusesAThreadCountOutOfRange) {
  const Bytes movie = Movie(1000);
  const std::string refused = "Kestrune-pack: --threads takes a number of threads from 1 to 256.\n";
  const std::string usage =
      "Kestrune-pack: Syntax: Kestrune-pack [--lzma] [--threads N] filename.swf\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"0", {"--threads", "0", "movie.swf"}, refused},
      {"257", {"--threads", "257", "movie.swf"}, refused},
      {"a huge number", {"--threads", "99999999999999999999", "movie.swf"}, refused},
      {"a sign", {"--threads", "+4", "movie.swf"}, refused},
      {"not a number", {"--threads", "4x", "movie.swf"}, refused},
      {"empty", {"--threads", "", "movie.swf"}, refused},
      {"the movie's name in its place", {"--threads", "movie.swf"}, refused},
      {"after the movie's name", {"movie.swf", "--threads", "4"}, usage},
      {"twice", {"--threads", "2", "--threads", "3", "movie.swf"}, usage},
      {"without a movie", {"--threads", "4"}, usage},
  };
  for (const Case& c : cases) {
    WriteFile(folder_ / "movie.swf", movie);
    const RunResult pack = Run(kPack, c.args);
    EXPECT_EQ(pack.out, c.out) << c.name;
    EXPECT_EQ(pack.exit_status, 1) << c.name;
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == movie) << c.name;
  }
}

TEST_F(ParallelPack, FailedWriteInAMiddlePieceLeavesTheMovie) {
  SKIP_ON_WINDOWS("RLIMIT_FSIZE and SIGXFSZ are POSIX");
  const Bytes movie = Movie(kLongPieceBodies + 12 * kPiece);
  WriteFile(folder_ / "movie.swf", movie);
  RunOptions options;
  options.folder = folder_.path();
  // The new movie reaches the limit about half way through its pieces.
  options.file_size_limit = static_cast<long long>(Packed(movie).size() / 2);
  options.ignore_sigxfsz = true;
  const RunResult pack = RunProgram(kPack, {"--threads", "7", "movie.swf"}, options);
  EXPECT_EQ(pack.out, "Kestrune-pack: Couldn't write \"movie.swf\".\n");
  EXPECT_EQ(pack.exit_status, 1);
  EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == movie);
  EXPECT_EQ(ListFolder(folder_.path()), std::vector<std::string>{"movie.swf"});
}

TEST_F(ParallelPack, ManyThreadsPackUnderAnAddressSpaceLimit) {
  SKIP_ON_WINDOWS("wine itself needs more address space than the limit leaves");
#if defined(KESTRUNE_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // More pieces than threads, so that every thread is wanted.
  const Bytes movie = Movie(300 * kPiece + 777);
  const Bytes packed = Packed(movie);
  struct Case {
    const char* name;
    const char* threads;
    long long kibibytes;  // as `ulimit -v` takes it
  };
  const Case cases[] = {
      {"256 threads in 1 GB", "256", 1000000},
      {"64 threads in 3 GB", "64", 3000000},
      // Room for some of the workers only: the others are not started.
      {"256 threads in 64 MB", "256", 64000},
  };
  for (const Case& c : cases) {
    WriteFile(folder_ / "movie.swf", movie);
    RunOptions options;
    options.folder = folder_.path();
    options.address_space_limit = c.kibibytes << 10;
    const RunResult pack = RunProgram(kPack, {"--threads", c.threads, "movie.swf"}, options);
    EXPECT_EQ(pack.out, "Kestrune-pack: Done.\n") << c.name;
    EXPECT_EQ(pack.exit_status, 0) << c.name;
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == packed) << c.name;
    const RunResult unpack = Run("Kestrune-unpack", {"movie.swf"});
    EXPECT_EQ(unpack.exit_status, 0) << c.name;
    EXPECT_TRUE(ReadFile(folder_ / "movie.swf") == movie) << c.name;
  }
}

}  // namespace
