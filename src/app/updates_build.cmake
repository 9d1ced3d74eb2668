# Release facts of the update check and the retirement clock (the version
# itself is common::kVersion). They are compiled into update_release.cpp alone,
# so a new build time recompiles one file. The build time is taken when CMake
# configures the tree; a packager pins it with SOURCE_DATE_EPOCH, which
# string(TIMESTAMP) honours.
set(RA_UPDATE_DOMAIN "vellumark.com" CACHE STRING
  "Update domain: dl.<domain> serves the update manifest, www.<domain> the download page")
string(TIMESTAMP RA_BUILD_TIMESTAMP "%s" UTC)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/update_release.cpp PROPERTIES
  COMPILE_DEFINITIONS
  "RA_UPDATE_DOMAIN=\"${RA_UPDATE_DOMAIN}\";RA_BUILD_TIMESTAMP=${RA_BUILD_TIMESTAMP}")
