# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).

# Debian packages: each package's description carries its own synopsis
# (cmake/QuorvelDebian.cmake), which CPack would put after the project's
# summary.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
