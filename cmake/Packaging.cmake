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

# The copyright file (machine-readable), with the licences of what the binary
# embeds from node_modules; the changelog of this version.
function(dep5_text out file)
  if(EXISTS "${file}")
    file(READ "${file}" text)
  else()
    set(text "The licence text is in ${file} of the npm package.")
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(body "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "")
      string(APPEND body " .\n")
    else()
      string(APPEND body " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()
set(nm ${PROJECT_SOURCE_DIR}/node_modules)
dep5_text(CHARTJS_LICENSE ${nm}/chart.js/LICENSE.md)
dep5_text(JAKARTA_LICENSE ${nm}/@fontsource-variable/plus-jakarta-sans/LICENSE)
dep5_text(JETBRAINS_LICENSE ${nm}/@fontsource-variable/jetbrains-mono/LICENSE)
configure_file(${pkg}/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION share/doc/norvak-controller)

find_program(DPKG dpkg)
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(deb_arch "amd64")
endif()

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${pkg}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)

# Written at install time (cpack installs into its staging folder): the changelog
# and the manual page, compressed as Debian wants them (gzip -9n), the manual page
# made by help2man from the binary's own --help and packaging/debian/*.h2m.
find_program(GZIP gzip)
find_program(HELP2MAN help2man)
set(doc_dir "share/doc/norvak-controller")
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${doc_dir}\" \"\${root}/share/man/man8\")
  execute_process(COMMAND sh -c \"${GZIP} -9n -c '${CMAKE_BINARY_DIR}/debian/changelog' > '\${root}/${doc_dir}/changelog.gz'\"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"compressing the changelog failed\")
  endif()
  if(NOT \"${HELP2MAN}\" STREQUAL \"HELP2MAN-NOTFOUND\")
    execute_process(COMMAND sh -c \"PATH='$<TARGET_FILE_DIR:norvak-controller>':\$PATH ${HELP2MAN} --no-info --section=8 --no-discard-stderr --version-string='${deb_version}' --name='the home server applications, catalog, backups and web interface' --include='${pkg}/debian/norvak-controller.h2m' norvak-controller | ${GZIP} -9n > '\${root}/share/man/man8/norvak-controller.8.gz'\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"help2man failed\")
    endif()
  else()
    message(WARNING \"help2man is not installed: the package has no manual page\")
  endif()
")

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
