# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE). Archive formats that
# store local times (zip) get the same bytes in every time zone.
set(ENV{TZ} UTC0)
