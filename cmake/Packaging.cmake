# The Debian package: "cpack -G DEB" in the build folder writes
# norvak-controller_<version>_<arch>.deb. The version is NORVAK_VERSION made into a
# Debian version ("v1.2.0" gives 1.2.0, "dev" gives 0~dev, git describe's
# "1.2.0-3-gabc" gives 1.2.0+3+gabc).

set(pkg ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS norvak-controller RUNTIME DESTINATION bin)
install(DIRECTORY DESTINATION share/norvak/assets)
install(FILES ${pkg}/controller.yaml DESTINATION share/norvak)
install(FILES ${pkg}/controller.yaml DESTINATION share/doc/norvak-controller
        RENAME controller.yaml.example)
install(FILES ${pkg}/debian/README.Debian DESTINATION share/doc/norvak-controller)
install(FILES ${pkg}/debian/norvak-controller.service DESTINATION /lib/systemd/system)

set(deb_version "${NORVAK_VERSION}")
string(REGEX REPLACE "^v([0-9])" "\\1" deb_version "${deb_version}")
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "+" deb_version "${deb_version}")
if(NOT deb_version MATCHES "^[0-9]")
  set(deb_version "0~${deb_version}")
endif()

find_program(DPKG dpkg)
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(deb_arch "amd64")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvak-controller)
set(CPACK_PACKAGE_VERSION "${deb_version}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "norvak-controller maintainers <maintainers@norvak.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "controller of a home server's Docker Compose applications")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs one customer's home server: deploys and manages the Docker Compose\n"
    "applications of a git catalog, takes nightly database dumps and restic backups,\n"
    "checks the host's health, keeps minute metrics and offers it all in a web\n"
    "interface and a JSON API.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "norvak-controller_${deb_version}_${deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${deb_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the self-signed HTTPS certificate with the openssl command.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io, docker-compose, restic, git")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg}/debian/postinst ${pkg}/debian/prerm ${pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
