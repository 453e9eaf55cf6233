# Build settings and the helpers every component uses to declare its targets:
#   kavira_static_library(name SOURCES ... [DEPS ...])
#   kavira_platform_library(name SOURCES ... [DEPS ...])
#   kavira_shared_library(name SOURCES ... EXPORTS sym... [DEPS ...] [DESCRIPTION text] [INSTALL [PUBLIC]])
#   kavira_program(name SOURCES ... [DEPS ...] [DESCRIPTION text])
#   kavira_test(name SOURCES ... [DEPS ...] [INTEGRATION])
#   kavira_bench(name SOURCES ... [DEPS ...])
#   kavira_fuzz_target(name SOURCES ... CORPUS folder PARSERS ... [DEPS ...] [LOADS ...])
#   kavira_test_code(target ...): a test seam kept in a product folder (KaviraTestCodeCheck.cmake)
include_guard(GLOBAL)
include(GoogleTest)
include(GNUInstallDirs)
include(KaviraInstall)
include(KaviraTestCodeCheck)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Programs, shared libraries and tests share one folder, so that a library loaded by
# name is found in "the program's own folder" in tests as in the product.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

add_compile_options(-Wall -Wextra -Werror)

# Hardened binaries, as Debian builds them: every relocation resolved and made read-only at start, the
# stack guarded, and the C library's buffer checks on where the optimizer gives them the sizes (they need
# optimization, so the unoptimized configurations go without).
add_link_options(-Wl,-z,relro,-z,now)
# LLVM's linker when it is there: it links the many test programs of each configuration in a fraction of
# the time of the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KAVIRA_HAVE_LLD)
if(KAVIRA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
    # A shared library's call to a function it defines once goes straight to it, from whichever of its
    # files, not through the PLT: nothing in the suite replaces a library's own function from outside it.
    # Inline functions and templates' (other libraries hold copies of them, whose address must stay one)
    # and every variable (a program may have copied it) are still looked up. GNU ld has no such option.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:--Bsymbolic-non-weak-functions>)
endif()
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# The platform layer's libraries export every function they define, and GCC by default compiles a call
# from one to another as one that may be replaced at load time: through the PLT, and never inlined. Nothing
# in the suite replaces them, as clang already assumes; the optimized builds tell GCC so.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-fno-semantic-interposition>)
endif()
if(NOT KAVIRA_SANITIZE AND NOT KAVIRA_FUZZ)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

option(KAVIRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KAVIRA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(KAVIRA_SANITIZED=1)
endif()

# The fuzz configuration (clang only): every library and program is built with coverage feedback for libFuzzer
# and with AddressSanitizer and UndefinedBehaviorSanitizer, which stop at the first finding so that the fuzzer
# keeps the input; -O1 -g as libFuzzer recommends. Fuzz targets become libFuzzer programs (`./run fuzz`).
option(KAVIRA_FUZZ "Build libFuzzer programs for the fuzz targets (clang only)" OFF)
# The same programs with clang's source-based coverage in place of the sanitizers, to measure which lines
# of its parsers each target's corpus reaches (`./run fuzz-coverage`).
option(KAVIRA_FUZZ_COVERAGE "With KAVIRA_FUZZ: coverage instrumentation instead of the sanitizers" OFF)
if(KAVIRA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KAVIRA_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
    endif()
    if(KAVIRA_FUZZ_COVERAGE)
        # Only the fuzzers link libFuzzer; the programs they start (the system host) are built alike.
        add_compile_options(-O1 -g -fprofile-instr-generate -fcoverage-mapping)
        add_link_options(-fprofile-instr-generate)
        add_compile_definitions(KAVIRA_FUZZING=1)
    else()
        add_compile_options(-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
        add_link_options(-fsanitize=address,undefined)
        add_compile_definitions(KAVIRA_SANITIZED=1 KAVIRA_FUZZING=1)
    endif()
    # One line per fuzzer: its name and its seed corpus; `./run fuzz` reads it. And one with its name and
    # its parser files, for the coverage figures.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz_parsers.txt "")
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

include(VersionStamp)

# Every library of the suite finds the suite's other libraries beside itself: its RUNPATH starts with
# $ORIGIN, so a folder of the suite's libraries works wherever it is copied. In the build tree the build's
# bin/ follows, for the tests that copy one library alone into a root (System32, the install folder, a
# Java runtime) and for the stand-ins built beside bin/; an installed copy carries $ORIGIN alone. (Written
# at link time and changed on install by hand: CMake's own install-time rewrite pads the build tree's
# RUNPATH with an empty entry, which the loader reads as the current folder.)
# `install`: OFF, or where the library goes in an installation (component "libraries"): PRIVATE, the suite's
# own libraries, into its private folder lib/kavira; PUBLIC, a library applications link, into lib/ with a
# versioned SONAME, finding the private ones in lib/kavira (and, in a root's system folder, beside itself).
# The platform layer's libraries are always installed, privately.
function(_kavira_library_paths target install)
    set(built "$ORIGIN:${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${built}")
    if(install STREQUAL "PUBLIC")
        set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.0.0 SOVERSION ${PROJECT_VERSION_MAJOR})
        set(folder ${CMAKE_INSTALL_LIBDIR})
        set(runpath "\$ORIGIN/kavira:\$ORIGIN")
    elseif(install)
        set(folder ${KAVIRA_INSTALL_SYSTEMDIR})
        set(runpath "\$ORIGIN")
    else()
        return()
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION ${folder} COMPONENT libraries)
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${folder}/$<TARGET_FILE_NAME:${target}>")
    install(CODE "file(RPATH_CHANGE FILE \"${file}\" OLD_RPATH \"${built}\" NEW_RPATH \"${runpath}\")"
            COMPONENT libraries)
    # A root gets it under the name it is loaded by (the unversioned one).
    _kavira_setup_entry(system32 "${folder}/$<TARGET_LINKER_FILE_NAME:${target}>" "$<TARGET_LINKER_FILE:${target}>")
    set_property(GLOBAL APPEND PROPERTY KAVIRA_SETUP_TARGETS ${target})
endfunction()

function(_kavira_common target)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    if(ARG_DEPS)
        target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    endif()
endfunction()

function(kavira_static_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    # Static libraries pass their dependencies on to whoever links them.
    if(ARG_DEPS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
endfunction()

# The platform layer is one copy per process, as the system's own libraries are: its handle table,
# last error, host connection and clock are shared by the program and every library it loads.
# So its libraries are shared and export all they define.
function(kavira_platform_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default C_VISIBILITY_PRESET default
                                             VISIBILITY_INLINES_HIDDEN OFF)
    if(ARG_DEPS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
    _kavira_library_paths(${name} PRIVATE)
endfunction()

# A shared library exports exactly the C functions listed under EXPORTS.
function(kavira_shared_library name)
    cmake_parse_arguments(ARG "INSTALL;PUBLIC" "DESCRIPTION" "SOURCES;DEPS;EXPORTS" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES})
    _kavira_common(${name})
    if(ARG_PUBLIC)
        _kavira_library_paths(${name} PUBLIC)
    elseif(ARG_INSTALL)
        _kavira_library_paths(${name} PRIVATE)
    else()
        _kavira_library_paths(${name} OFF)
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    list(JOIN ARG_EXPORTS ";\n    " syms)
    if(syms)
        set(global "  global:\n    ${syms};\n")
    endif()
    file(GENERATE OUTPUT ${script} CONTENT "{\n${global}  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
    if(NOT KAVIRA_SANITIZE AND NOT KAVIRA_FUZZ)
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    kavira_stamp_version(${name} "${ARG_DESCRIPTION}")
endfunction()

# The build's development signing keys (platform/crypt makes them); SIGNED programs get their
# detached signature "<program>.sig" beside them after each link.
set(KAVIRA_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

function(kavira_program name)
    cmake_parse_arguments(ARG "SIGNED" "DESCRIPTION" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    _kavira_common(${name})
    kavira_stamp_version(${name} "${ARG_DESCRIPTION}")
    if(ARG_SIGNED)
        set_target_properties(${name} PROPERTIES KAVIRA_SIGNED ON)
        add_dependencies(${name} kavira_signing_keys)
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND kvcodesign sign ${KAVIRA_SIGNING_DIR}/signer.cred $<TARGET_FILE:${name}>
            VERBATIM)
    endif()
endfunction()

# Unit tests run in both configurations; INTEGRATION tests (several processes) only in
# the release build. PREFIX heads the names of its tests (sources built into two tests).
# Every test has a time bound, so that a hang fails in minutes with the test's name: TIMEOUT
# seconds, else KAVIRA_TEST_TIMEOUT. Every test program runs on a root of its own (own_root.cpp),
# never on the machine's.
set(KAVIRA_TEST_TIMEOUT 300)
function(kavira_test name)
    cmake_parse_arguments(ARG "INTEGRATION" "PREFIX;TIMEOUT" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/testing/own_root.cpp)
    _kavira_common(${name})
    kavira_test_code(${name})
    target_link_libraries(${name} PRIVATE kavira_testing GTest::gmock_main)
    if(ARG_INTEGRATION)
        set(label integration)
    else()
        set(label unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT ${KAVIRA_TEST_TIMEOUT})
    endif()
    if(ARG_PREFIX)
        gtest_discover_tests(${name} TEST_PREFIX ${ARG_PREFIX}
            PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 60)
    else()
        gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# A shell test: bash SCRIPT ARGS..., with LABELS (integration unless given), TIMEOUT seconds (else
# KAVIRA_TEST_TIMEOUT) and ENVIRONMENT. A shell test that cannot run here ends with the skip code 77
# (tests/integration/test_users.sh); a script that can end so is registered with it as its
# SKIP_RETURN_CODE, so that ctest counts it skipped, never failed and never passed. kavira_check_shell_tests
# refuses a test added otherwise.
set(KAVIRA_SKIP_CODE 77)
# What a script that can be skipped says: an exit with the code itself or test_users.sh's name for it, or a
# call of test_users.sh's functions that end with it.
set(KAVIRA_SKIP_SIGNS "exit[ \t]+${KAVIRA_SKIP_CODE}([^0-9]|$)|exit[ \t]+\"?\\$\\{?skip_code|skip_unless_root|begin_other_user_test")
function(kavira_script_can_skip script out)
    file(STRINGS ${script} lines REGEX "${KAVIRA_SKIP_SIGNS}")
    set(code_lines "")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^[ \t]*#")
            list(APPEND code_lines "${line}")
        endif()
    endforeach()
    if(code_lines)
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()
function(kavira_shell_test name)
    cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
    get_filename_component(script ${ARG_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${script})
        message(FATAL_ERROR "shell test ${name}: no script ${script}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    add_test(NAME ${name} COMMAND bash ${script} ${ARG_ARGS})
    if(NOT ARG_LABELS)
        set(ARG_LABELS integration)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT ${KAVIRA_TEST_TIMEOUT})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    kavira_script_can_skip(${script} can_skip)
    if(can_skip)
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${KAVIRA_SKIP_CODE})
    endif()
    set_property(GLOBAL APPEND PROPERTY KAVIRA_SHELL_TESTS ${name})
endfunction()

# Every test added by hand (add_test: the ones not discovered from a GoogleTest program) is a shell test
# registered by kavira_shell_test, so that each whose script can be skipped carries the skip code and each
# has its time bound; one added otherwise stops the configuration with its name.
function(kavira_check_shell_tests)
    _kavira_gather_directory_property(${CMAKE_SOURCE_DIR} TESTS tests)
    get_property(shell_tests GLOBAL PROPERTY KAVIRA_SHELL_TESTS)
    foreach(test IN LISTS tests)
        if(NOT test IN_LIST shell_tests)
            message(FATAL_ERROR "test ${test} is added by add_test: register a shell test by kavira_shell_test, "
                "which gives one whose script can end with the skip code ${KAVIRA_SKIP_CODE} that code")
        endif()
    endforeach()
endfunction()

function(kavira_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT benchmark_FOUND)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    _kavira_common(${name})
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A fuzz target: a source defining LLVMFuzzerTestOneInput for one parser of outside input, with its seed corpus
# (every file one input), the source files of the parser it is for (PARSERS: what its line coverage is measured
# on) and the libraries it loads by name at run time (LOADS). Every build replays the corpus as unit tests
# (<name>_corpus_test), so whatever the fuzzer once found stays mended; the fuzz configuration also builds the
# libFuzzer program <name>_fuzzer.
function(kavira_fuzz_target name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;LOADS;PARSERS" ${ARGN})
    if(NOT ARG_PARSERS)
        message(FATAL_ERROR "fuzz target ${name} names no PARSERS")
    endif()
    get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    kavira_test(${name}_corpus_test
        SOURCES ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/testing/fuzz/corpus_driver.cpp
        DEPS ${ARG_DEPS})
    target_compile_definitions(${name}_corpus_test PRIVATE KAVIRA_FUZZ_CORPUS="${corpus}")
    if(ARG_LOADS)
        add_dependencies(${name}_corpus_test ${ARG_LOADS})
    endif()
    if(KAVIRA_FUZZ)
        add_executable(${name}_fuzzer ${ARG_SOURCES})
        _kavira_common(${name}_fuzzer)
        kavira_test_code(${name}_fuzzer)
        target_link_libraries(${name}_fuzzer PRIVATE kavira_testing)
        target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
        if(ARG_LOADS)
            add_dependencies(${name}_fuzzer ${ARG_LOADS})
        endif()
        # `fuzzers` builds every fuzzer and what it loads, and nothing else.
        if(NOT TARGET fuzzers)
            add_custom_target(fuzzers)
        endif()
        add_dependencies(fuzzers ${name}_fuzzer)
        file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name}_fuzzer ${corpus}\n")
        set(parsers "")
        foreach(file ${ARG_PARSERS})
            get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
            if(NOT EXISTS ${file})
                message(FATAL_ERROR "fuzz target ${name}: no parser file ${file}")
            endif()
            string(APPEND parsers " ${file}")
        endforeach()
        file(APPEND ${CMAKE_BINARY_DIR}/fuzz_parsers.txt "${name}_fuzzer${parsers}\n")
    endif()
endfunction()
