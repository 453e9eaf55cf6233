# The installed suite (`cmake --install`, the Debian package): where each program, library and data
# file goes. Nothing installed refers to the build tree: every installed binary finds the suite's
# libraries relative to itself, and the set-up program (kavira-setup) fills a root from here.
#
#   bin/                 the programs people and scripts run
#   libexec/kavira/      the system host, which only the suite starts, and the programs that start elevated
#                        with their signatures beside them (bin/ links to them)
#   lib/                 the suite's shared libraries (RUNPATH $ORIGIN)
#   lib/kavira/          what only a root's system and install folders hold (kavira-setup copies it there): the
#                        service, the PIN prompt, the device manager, the stand-ins, the drivers and the
#                        simulator's plug-in
#   share/kavira/        language files, wave files, page templates, INF files, the code-signing anchor
#   share/doc/kavira/    the documents
include_guard(GLOBAL)

set(KAVIRA_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/kavira)
set(KAVIRA_INSTALL_SYSTEMDIR ${CMAKE_INSTALL_LIBDIR}/kavira)
set(KAVIRA_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kavira)

# The RUNPATH that reaches the suite's private libraries (lib/kavira) from a folder of the installation.
function(_kavira_runpath_to_libs out folder)
    file(RELATIVE_PATH up /prefix/${folder} /prefix/${KAVIRA_INSTALL_SYSTEMDIR})
    set(${out} "\$ORIGIN/${up}" PARENT_SCOPE)
endfunction()

# The set-up's list of what a root gets from the installation, one "<kind> <file>" a line: the installed list
# names files relative to the prefix (share/kavira/setup.list), the build tree's (build/share/kavira/setup.list,
# found the same way from build/bin) names the built files where they are.
function(_kavira_setup_entry kind installed built)
    set_property(GLOBAL APPEND_STRING PROPERTY KAVIRA_SETUP_INSTALLED "${kind} ${installed}\n")
    set_property(GLOBAL APPEND_STRING PROPERTY KAVIRA_SETUP_BUILT "${kind} ${built}\n")
endfunction()

# Installs TARGETS into DESTINATION with RUNPATH (component "suite"); ROOT names the folder of a root that
# gets a copy (system32 or install). The build tree's RUNPATH is
# written at link time and replaced on install by hand: CMake's own install-time rewrite would pad it
# with an empty entry (the current folder to the loader). A signed program's bytes change with its
# RUNPATH, so it is signed again, with the build's signer, once it has its installed form.
function(kavira_install_targets)
    cmake_parse_arguments(ARG "" "DESTINATION;RUNPATH;ROOT" "TARGETS" ${ARGN})
    foreach(target IN LISTS ARG_TARGETS)
        if(NOT TARGET ${target})
            continue()
        endif()
        # The installed RUNPATH is written over the built one, which must be as long: a short build path is
        # repeated (the same folder searched again on a miss).
        string(LENGTH "${ARG_RUNPATH}" needed)
        get_target_property(built ${target} INSTALL_RPATH)
        if(NOT built)
            set(built "${CMAKE_BINARY_DIR}/bin")
            string(LENGTH "${built}" room)
            while(room LESS needed)
                string(APPEND built ":${CMAKE_BINARY_DIR}/bin")
                string(LENGTH "${built}" room)
            endwhile()
            set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${built}")
        endif()
        string(LENGTH "${built}" room)
        if(room LESS needed)
            message(FATAL_ERROR "the build folder's path is too short for ${target}'s installed RUNPATH")
        endif()
        install(TARGETS ${target} RUNTIME DESTINATION ${ARG_DESTINATION} LIBRARY DESTINATION ${ARG_DESTINATION}
                COMPONENT suite)
        set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
        install(CODE "file(RPATH_SET FILE \"${file}\" NEW_RPATH \"${ARG_RUNPATH}\")" COMPONENT suite)
        get_target_property(signed ${target} KAVIRA_SIGNED)
        if(signed)
            install(CODE "execute_process(COMMAND \"$<TARGET_FILE:kvcodesign>\" sign \"${KAVIRA_SIGNING_DIR}/signer.cred\"
                                                  \"${file}\" COMMAND_ERROR_IS_FATAL ANY)"
                    COMPONENT suite)
        endif()
        if(ARG_ROOT)
            set_property(GLOBAL APPEND PROPERTY KAVIRA_SETUP_TARGETS ${target})
            # A library with a versioned SONAME goes into a root under the name it is loaded by.
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "SHARED_LIBRARY")
                _kavira_setup_entry(${ARG_ROOT} "${ARG_DESTINATION}/$<TARGET_LINKER_FILE_NAME:${target}>"
                                    "$<TARGET_LINKER_FILE:${target}>")
            else()
                _kavira_setup_entry(${ARG_ROOT} "${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>" "$<TARGET_FILE:${target}>")
            endif()
            if(signed)
                _kavira_setup_entry(${ARG_ROOT} "${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>.sig"
                                    "$<TARGET_FILE:${target}>.sig")
            endif()
        endif()
    endforeach()
endfunction()

# The installed suite, declared once every target exists (the end of the top CMakeLists.txt).
function(kavira_install_suite)
    _kavira_runpath_to_libs(bin_runpath ${CMAKE_INSTALL_BINDIR})
    _kavira_runpath_to_libs(helper_runpath ${KAVIRA_INSTALL_HELPERDIR})
    kavira_install_targets(DESTINATION ${CMAKE_INSTALL_BINDIR} RUNPATH "${bin_runpath}"
        TARGETS kavira-setup kavira-devcenter kvsc kvreg kvsim kvpcscd kvcodesign bankini)
    # jvmdeploy starts itself elevated, which only a signed program may: it lies with its signature
    # (jvmdeploy.sig) in the private folder, and bin/ has a link to it by which people run it.
    kavira_install_targets(DESTINATION ${KAVIRA_INSTALL_HELPERDIR} RUNPATH "${helper_runpath}"
        TARGETS syshost jvmdeploy)
    file(RELATIVE_PATH to_helpers /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KAVIRA_INSTALL_HELPERDIR})
    install(CODE "file(CREATE_LINK \"${to_helpers}/jvmdeploy\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/jvmdeploy\" SYMBOLIC)"
            COMPONENT suite)
    # The libraries programs link or load from the suite's own folder, beside those of the platform and the
    # signature API (which install themselves with the component "libraries"): the suite's own in its private
    # folder, the reader library applications link in lib/ with a versioned SONAME, finding the private ones.
    kavira_install_targets(DESTINATION ${KAVIRA_INSTALL_SYSTEMDIR} RUNPATH "\$ORIGIN" ROOT system32
        TARGETS kvkernel rdrcore32 devplug readerpick kavira_ifd kbcore)
    if(TARGET rdrlink32)
        set_target_properties(rdrlink32 PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.0.0 SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
    kavira_install_targets(DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNPATH "\$ORIGIN/kavira:\$ORIGIN" ROOT system32
        TARGETS rdrlink32)
    # A root's copies find their libraries beside themselves, the installed ones one folder up.
    kavira_install_targets(DESTINATION ${KAVIRA_INSTALL_SYSTEMDIR} RUNPATH "\$ORIGIN:\$ORIGIN/.." ROOT system32
        TARGETS cardsvc cardprompt gpupdate
                ctcore32 ctbox32 padcore32 evtmon rdrwire kvlpt kvbusenum vrnx_dev kvsimusb)
    # The debug monitor is installed for whoever wants to watch a root's debug output; no root gets it by
    # itself (every program of a root that has it sends its debug lines there).
    kavira_install_targets(DESTINATION ${KAVIRA_INSTALL_SYSTEMDIR} RUNPATH "\$ORIGIN:\$ORIGIN/.." TARGETS qelmonex)
    # The install folder's programs find the libraries in the system folder of their root
    # (C:\Program Files\VARNOX\Kavira Base Components -> C:\Windows\System32). Each program lies where
    # its starter looks for it: the service starts the prompt beside itself in the system folder and the
    # policy tool gps.dat, the device manager and devcon from the install folder.
    kavira_install_targets(DESTINATION ${KAVIRA_INSTALL_SYSTEMDIR} RUNPATH "\$ORIGIN/../../../Windows/System32"
        ROOT install TARGETS devcenter infokeeper devcon dpinst gps.dat)

    set(lang ${CMAKE_SOURCE_DIR}/common/system/lang)
    set(templates ${CMAKE_SOURCE_DIR}/devcenter/pages/templates)
    set(data system32|${lang}/KVSU_DE.lan system32|${lang}/KVSU_EN.lan
             install|${templates}/gkapi.tpl install|${templates}/suprd.tpl
             install|${KAVIRA_PAGE_LOGOS_DIR}/dm_logo.bmp install|${KAVIRA_PAGE_LOGOS_DIR}/gk_logo.bmp
             -|${CMAKE_SOURCE_DIR}/standins/kvbusenum/kvbusenum.inf -|${CMAKE_SOURCE_DIR}/standins/vrnx_dev/vrnx_dev.inf
             anchor|${KAVIRA_SIGNING_DIR}/anchor.pub
             unit|${CMAKE_SOURCE_DIR}/syshost/kavira-syshost.service.in
             unit|${CMAKE_SOURCE_DIR}/cardsvc/kavira-cardsvc.service.in)
    foreach(sound key key_clear key_err mv_start mv_stop pv_start pv_stop)
        list(APPEND data system32|${KAVIRA_PROMPT_SOUNDS_DIR}/vrnx_${sound}.wav)
    endforeach()
    foreach(entry IN LISTS data)
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 kind)
        list(GET entry 1 file)
        get_filename_component(name ${file} NAME)
        install(FILES ${file} DESTINATION ${KAVIRA_INSTALL_DATADIR} COMPONENT suite)
        if(NOT kind STREQUAL "-")
            _kavira_setup_entry(${kind} "${KAVIRA_INSTALL_DATADIR}/${name}" "${file}")
        endif()
    endforeach()
    # The device manager as the desktop starts it: the menu entry names the launcher (bin/kavira-devcenter,
    # above), which runs the root's copy (KAVIRA_ROOT, else the machine-wide root).
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/desktop/kavira-devcenter.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT suite)
    # Its icon, the program's own, in the desktop's icon theme under the name the entry gives.
    foreach(size IN LISTS KAVIRA_ICON_SIZES)
        install(FILES ${KAVIRA_ICON_THEME_DIR}/${size}x${size}/apps/kavira-devcenter.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT suite)
    endforeach()
    # polkit's actions for the programs the suite starts elevated, with their installed paths: the machine-wide
    # root's install folder, and the private programs folder of the prefix installed to (known at install time only).
    # polkit reads actions from /usr/share/polkit-1/actions alone: an installation under another prefix says so.
    install(CODE "set(KAVIRA_ELEVATED_INSTALL_FOLDER \"/var/lib/kavira/c/Program Files/VARNOX/Kavira Base Components\")
        set(KAVIRA_ELEVATED_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/${KAVIRA_INSTALL_HELPERDIR}\")
        set(policy \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions/com.varnox.kavira.policy\")
        configure_file(\"${CMAKE_SOURCE_DIR}/platform/client/processes/com.varnox.kavira.policy.in\"
            \"\$ENV{DESTDIR}\${policy}\" @ONLY)
        if(NOT policy STREQUAL \"/usr/share/polkit-1/actions/com.varnox.kavira.policy\")
            message(NOTICE \"polkit reads its actions from /usr/share/polkit-1/actions only: the programs of this \"
                \"installation start elevated once an administrator copies \${policy} there\")
        endif()"
        COMPONENT suite)
    _kavira_setup_entry(syshost "${KAVIRA_INSTALL_HELPERDIR}/syshost" "$<TARGET_FILE:syshost>")
    _kavira_setup_entry(kvsc "${CMAKE_INSTALL_BINDIR}/kvsc" "$<TARGET_FILE:kvsc>")

    # The build tree's kavira-setup copies the built files its list names: building it builds them (the
    # integration fixtures make their roots with it).
    get_property(setup_targets GLOBAL PROPERTY KAVIRA_SETUP_TARGETS)
    # With the targets that make the data files the list names (the prompt's sounds, the pages' logos).
    foreach(maker prompt_sounds page_logos)
        if(TARGET ${maker})
            list(APPEND setup_targets ${maker})
        endif()
    endforeach()
    if(TARGET kavira-setup AND setup_targets)
        add_dependencies(kavira-setup ${setup_targets})
    endif()

    get_property(installed GLOBAL PROPERTY KAVIRA_SETUP_INSTALLED)
    get_property(built GLOBAL PROPERTY KAVIRA_SETUP_BUILT)
    set(head "# What kavira-setup copies into a root, and where the units' programs are.\n")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/setup.list.installed CONTENT "${head}${installed}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/kavira/setup.list CONTENT "${head}${built}")
    install(FILES ${CMAKE_BINARY_DIR}/setup.list.installed DESTINATION ${KAVIRA_INSTALL_DATADIR}
            RENAME setup.list COMPONENT suite)
    # The documents, with the copyright and the changelog as a Debian package keeps them.
    set(changelog ${CMAKE_BINARY_DIR}/package/changelog.gz)
    add_custom_command(OUTPUT ${changelog}
        COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${changelog}
        DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
    # The manual pages of the programs in bin/, compressed as Debian keeps them.
    file(GLOB pages ${CMAKE_SOURCE_DIR}/docs/man/*.1)
    set(compressed)
    foreach(page IN LISTS pages)
        get_filename_component(name ${page} NAME)
        set(out ${CMAKE_BINARY_DIR}/package/man/${name}.gz)
        add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package/man
                           COMMAND gzip -9nc ${page} > ${out} DEPENDS ${page} VERBATIM)
        list(APPEND compressed ${out})
    endforeach()
    add_custom_target(kavira_manual_pages ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT suite)
    add_custom_target(kavira_changelog ALL DEPENDS ${changelog})
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME kavira COMPONENT suite)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/security.md
                  ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${changelog}
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT suite)
    # The Linux PC/SC tools' configuration (kvpcscd, the machine's own pcscd), where the README links it.
    install(FILES ${CMAKE_SOURCE_DIR}/pcscbridge/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/pcscbridge
            COMPONENT suite)
    _kavira_debian_package()
endfunction()

# `./run package` (cpack -G DEB in the build): one package of everything installed, for the prefix /usr, its
# library dependencies found by dpkg-shlibdeps; its scripts set up the machine-wide root on installation and
# take it away on purge (cmake/debian/).
function(_kavira_debian_package)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME kavira)
    set(CPACK_PACKAGE_VERSION ${KAVIRA_VERSION})
    set(CPACK_PACKAGE_VENDOR ${KAVIRA_COMPANY_NAME})
    set(CPACK_PACKAGE_CONTACT "Kavira maintainers <kavira@example.org>")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "software for the Kavira family of chip-card readers")
    set(CPACK_PACKAGE_DESCRIPTION "The software for the Kavira chip-card readers (USB, serial, parallel-port
and keyboard readers, some with PIN pad and display): the CT-API reader
library, the USB reader driver, the PC/SC service with its PIN prompt, the
device manager, the signature-card API for C and Java and its companions, the
reader simulator, and the bridge that serves the readers to pcscd. The
machine-wide root /var/lib/kavira is set up on installation, with its system
host and PC/SC service started by systemd.")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The shlibs of the libraries applications link (lib/, versioned SONAMEs).
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/standins)
    # The device manager's links open folders and pages through the desktop's opener (xdg-open).
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pcscd, pcsc-tools, opensc, default-jre")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
        ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/prerm
        ${CMAKE_SOURCE_DIR}/cmake/debian/postrm ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
    include(CPack)
endfunction()
