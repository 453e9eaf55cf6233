# The version stamp every program and library carries (file and product version and the
# strings of a version resource). kavira_stamp_version(target description) is called by
# the target helpers; the stamp's contents come from here alone.
#
# The stamp is an ELF note (owner "KAVIRA", type 0x4B560001) in the section
# .note.kavira.version. Its data: the file version and the product version as four 16-bit
# numbers each (major, minor, build, revision, in the machine's byte order), then pairs of
# zero-terminated texts (name, value), ended by an empty name. platform/base/version_stamp.cpp
# reads it back.
include_guard(GLOBAL)

set(KAVIRA_COMPANY_NAME "VARNOX")
set(KAVIRA_PRODUCT_NAME "Kavira Base Components")

# A C string literal of `text`.
function(_kavira_c_literal out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(kavira_stamp_version target description)
    if(description STREQUAL "")
        set(description "${target}")
    endif()
    set_target_properties(${target} PROPERTIES KAVIRA_DESCRIPTION "${description}")

    string(REPLACE "." ";" numbers "${KAVIRA_VERSION}")
    list(LENGTH numbers count)
    while(count LESS 4)
        list(APPEND numbers 0)
        math(EXPR count "${count} + 1")
    endwhile()
    list(SUBLIST numbers 0 4 numbers)
    list(JOIN numbers "." version)
    list(JOIN numbers ", " numberList)

    set(strings "")
    foreach(pair
            "CompanyName=${KAVIRA_COMPANY_NAME}"
            "FileDescription=${description}"
            "FileVersion=${version}"
            "InternalName=${target}"
            "OriginalFilename=$<TARGET_FILE_NAME:${target}>"
            "ProductName=${KAVIRA_PRODUCT_NAME}"
            "ProductVersion=${version}")
        string(FIND "${pair}" "=" at)
        string(SUBSTRING "${pair}" 0 ${at} name)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${pair}" ${at} -1 value)
        _kavira_c_literal(name "${name}")
        _kavira_c_literal(value "${value}")
        string(APPEND strings "    ${name} \"\\0\" ${value} \"\\0\" \\\n")
    endforeach()

    set(source ${CMAKE_CURRENT_BINARY_DIR}/version_stamp/${target}.c)
    file(GENERATE OUTPUT ${source} CONTENT "\
/* The version stamp of ${target}; written by cmake/VersionStamp.cmake. */
#define KAVIRA_STAMP_STRINGS \\
${strings}    \"\"

__attribute__((section(\".note.kavira.version\"), used, aligned(4))) static const struct {
    unsigned int nameSize, dataSize, type;
    char name[8];
    unsigned short versions[8];
    char strings[(sizeof(KAVIRA_STAMP_STRINGS) + 3) & ~3u];
} kavira_version_stamp = {7, 16 + sizeof(KAVIRA_STAMP_STRINGS), 0x4B560001u, \"KAVIRA\",
                          {${numberList}, ${numberList}}, KAVIRA_STAMP_STRINGS};
")
    target_sources(${target} PRIVATE ${source})
endfunction()
