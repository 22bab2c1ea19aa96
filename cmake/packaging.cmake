# Install rules and the Debian packages (cpack -G DEB in the build tree, see docs/packaging.md):
#   mirelok           the agent, the token tool, the plugin program, the store tool, the setup
#                     program, the password box; docs, web pages, per-user service and autostart
#   mirelok-standins  the stand-ins for the outside libraries and programs (developers, demos)
#
# Layout under /usr: the programs in lib/mirelok/bin, linked from bin; the stand-in libraries in
# lib/mirelok/lib, which is the programs' own ../lib folder, searched before the system's; the
# agent finds the token tool beside itself.

set(MIRELOK_PRIVATE_BIN lib/mirelok/bin)
set(MIRELOK_PRIVATE_LIB lib/mirelok/lib)
set(MIRELOK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MIRELOK_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# --- mirelok ---------------------------------------------------------------------------------
set(MIRELOK_USER_PROGRAMS mirelok dravik listener-sanquil mirelok-certstore mirelok-setup)
install(TARGETS ${MIRELOK_USER_PROGRAMS} RUNTIME DESTINATION ${MIRELOK_PRIVATE_BIN} COMPONENT agent)
if(TARGET mirelok-password-dialog)
  install(TARGETS mirelok-password-dialog RUNTIME DESTINATION ${MIRELOK_PRIVATE_BIN} COMPONENT agent)
endif()

# The commands users type, as relative links into the private folder (the programs find their
# helpers and libraries from their real place).
file(MAKE_DIRECTORY ${MIRELOK_PACKAGING_OUT}/bin)
foreach(program IN LISTS MIRELOK_USER_PROGRAMS)
  file(CREATE_LINK ../${MIRELOK_PRIVATE_BIN}/${program} ${MIRELOK_PACKAGING_OUT}/bin/${program} SYMBOLIC)
endforeach()
install(DIRECTORY ${MIRELOK_PACKAGING_OUT}/bin/ DESTINATION bin COMPONENT agent)

install(FILES ${PROJECT_SOURCE_DIR}/src/agent/versioninfo.json DESTINATION share/mirelok COMPONENT agent)
if(EXISTS ${PROJECT_SOURCE_DIR}/web)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION share/mirelok/web COMPONENT agent
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
endif()
install(FILES ${MIRELOK_PACKAGING_DIR}/mirelok.service DESTINATION lib/systemd/user COMPONENT agent)
install(FILES ${MIRELOK_PACKAGING_DIR}/mirelok-autostart.desktop DESTINATION /etc/xdg/autostart
  RENAME mirelok.desktop COMPONENT agent)
install(FILES ${MIRELOK_PACKAGING_DIR}/mirelok.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT agent)

# Debian wants a compressed changelog and the copyright in each package's doc folder.
file(MAKE_DIRECTORY ${MIRELOK_PACKAGING_OUT}/doc)
execute_process(COMMAND gzip -9nc ${MIRELOK_PACKAGING_DIR}/changelog
  OUTPUT_FILE ${MIRELOK_PACKAGING_OUT}/doc/changelog.gz)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MIRELOK_PACKAGING_DIR}/changelog)
foreach(package IN ITEMS mirelok mirelok-standins)
  if(package STREQUAL "mirelok")
    set(component agent)
  else()
    set(component standins)
  endif()
  install(FILES ${MIRELOK_PACKAGING_DIR}/copyright ${MIRELOK_PACKAGING_OUT}/doc/changelog.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()
file(GLOB MIRELOK_MAN_PAGES CONFIGURE_DEPENDS ${MIRELOK_PACKAGING_DIR}/man/*.1)
file(MAKE_DIRECTORY ${MIRELOK_PACKAGING_OUT}/man)
foreach(page IN LISTS MIRELOK_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${MIRELOK_PACKAGING_OUT}/man/${name}.gz)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  install(FILES ${MIRELOK_PACKAGING_OUT}/man/${name}.gz DESTINATION share/man/man1 COMPONENT agent)
endforeach()
file(GLOB MIRELOK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(FILTER MIRELOK_DOCS EXCLUDE REGEX "/standins\\.md$")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${MIRELOK_DOCS} DESTINATION share/doc/mirelok COMPONENT agent)

# --- mirelok-standins ------------------------------------------------------------------------
set(MIRELOK_STANDIN_LIBRARIES HalvernMachineDNA_64_V_1_0_1_0 WSQ_library64 FTRAPI ftrScanAPI sgfplib UFScanner)
install(TARGETS ${MIRELOK_STANDIN_LIBRARIES} LIBRARY DESTINATION ${MIRELOK_PRIVATE_LIB} COMPONENT standins)
install(TARGETS Sanquil RUNTIME DESTINATION ${MIRELOK_PRIVATE_BIN} COMPONENT standins)
install(FILES ${PROJECT_SOURCE_DIR}/docs/standins.md DESTINATION share/doc/mirelok-standins COMPONENT standins)

# --- Debian packages -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mirelok developers")
set(CPACK_PACKAGE_CONTACT "Mirelok developers <mirelok@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent standins)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/mirelok")

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME mirelok)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils)
# certutil puts the agent's local authority into the browsers' certificate databases.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "libnss3-tools")
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS "mirelok-standins")
# The first line is the summary; CPack indents the others and turns an empty line into " .".
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "desktop agent for certificates, tokens and fingerprint scanners
Mirelok lets the web pages of a certificate and identity-verification
service reach the user's personal certificate store, smart cards and USB
tokens (PKCS#11), fingerprint scanners and machine identifiers, through a
secure WebSocket on the local machine.

The agent runs per user: as a systemd user service or from the desktop's
autostart. At its first start it makes its own TLS identity and has the
browsers trust it.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${MIRELOK_PACKAGING_DIR}/conffiles)

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME mirelok-standins)
set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "mirelok (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "stand-ins for Mirelok's outside components (development and demos)
Simulated fingerprint scanner libraries, the image conversion library, the
machine-identity library and the verification program, so that the Mirelok
agent can be developed and demonstrated without the vendors' components.
Not for production machines.")

include(CPack)
