# What `cmake --install BUILD --prefix P` puts under P: the tool on P/bin; the kernel image, the reference
# hypervisor, their ISOs and the example suites under P/share/tovrask, where the installed tool looks for them
# (request/tool_files.*: from its own place, so that a moved prefix still works); the man page made from the
# tool's own --help, and the notes.
include(GNUInstallDirs)

install(TARGETS tovrask RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES $<TARGET_FILE:tovrask.elf> DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrask)
if(TARGET iso)
  install(FILES ${CMAKE_BINARY_DIR}/kernel/tovrask.iso DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrask)
endif()
if(TARGET tovrask-hv.elf)
  install(FILES $<TARGET_FILE:tovrask-hv.elf> DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrask)
endif()
if(TARGET hv_iso)
  install(FILES ${CMAKE_BINARY_DIR}/hypervisor/tovrask-hv.iso DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrask)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/suites/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrask/suites)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB TOVRASK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${TOVRASK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The man page follows the help text, so it is made from it rather than written by hand; without help2man the
# build goes on and only the page is missing.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(TOVRASK_MAN ${CMAKE_BINARY_DIR}/machine/tovrask.1)
  set(TOVRASK_MAN_SECTIONS ${CMAKE_BINARY_DIR}/machine/tovrask.h2m)
  add_custom_command(OUTPUT ${TOVRASK_MAN}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/man_sections.sh $<TARGET_FILE:tovrask> ${TOVRASK_MAN_SECTIONS}
            ${PROJECT_SOURCE_DIR}/cmake/man_extra.h2m
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --include=${TOVRASK_MAN_SECTIONS}
            "--name=the reference machine for the tovrask test kernel" --output=${TOVRASK_MAN} $<TARGET_FILE:tovrask>
    DEPENDS tovrask ${PROJECT_SOURCE_DIR}/cmake/man_sections.sh ${PROJECT_SOURCE_DIR}/cmake/man_extra.h2m
    COMMENT "Making the tovrask man page")
  add_custom_target(man ALL DEPENDS ${TOVRASK_MAN})
  install(FILES ${TOVRASK_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man page")
endif()
