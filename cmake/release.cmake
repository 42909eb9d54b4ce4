# What `cmake --install` puts in place, and the package CPack makes of it:
# a zip for Windows, a tarball for Linux, with ROMCONV_DEBIAN a .deb, or with
# ROMCONV_RPM an .rpm.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    # A console tool for Windows is copied, not installed: one folder.
    set(program_dir .)
    set(doc_dir .)
elseif(WASI)
    # The npm package, one folder: romconv.wasm beside the scripts that
    # start it under Node.js, its package.json and the documents.
    set(program_dir .)
    set(doc_dir .)
    configure_file(node/package.json.in package.json @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package.json node/run.js DESTINATION .)
    install(PROGRAMS node/romconv.js DESTINATION .)
else()
    set(program_dir ${CMAKE_INSTALL_BINDIR})
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/romconv)
    set(man_dir ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The manual page, dated from SOURCE_DATE_EPOCH when that is set.  It names
# the documentation folder as it is installed: the .deb's and the RPMs' is
# always the same; any other install's is share/doc/romconv in whatever
# folder it went to (the tarball's own folder, or /usr/local after it was
# copied there).
string(TIMESTAMP ROMCONV_MAN_DATE "%Y-%m-%d" UTC)
if(ROMCONV_DEBIAN OR ROMCONV_RPM)
    set(ROMCONV_MAN_DOC_DIR /usr/share/doc/romconv)
    set(ROMCONV_MAN_DOC_DIR_NOTE "")
    set(ROMCONV_MAN_RUN_NOTE "")
else()
    set(ROMCONV_MAN_DOC_DIR PREFIX/share/doc/romconv)
    set(ROMCONV_MAN_DOC_DIR_NOTE "
.PP
PREFIX is the folder romconv was installed in, the one that holds
.IR bin/romconv :
the folder of the tarball where it was unpacked, or
.I /usr/local
after it was copied there.")
    # Such an install is on PATH only once it is copied there: until then
    # the examples' romconv is PREFIX/bin/romconv.
    set(ROMCONV_MAN_RUN_NOTE "
.PP
These examples run
.B romconv
from
.BR PATH ,
as it is once
.I /usr/local
holds it.
Where it is not on
.BR PATH ,
as in the folder of the tarball where it was unpacked, run
.I \\%PREFIX/bin/romconv
in its place (PREFIX as under
.BR FILES ):
.PP
.RS
.EX
$ PREFIX/bin/romconv
Romfile.COE converted to Romfile.HEX
.EE
.RE")
endif()
configure_file(man/romconv.1.in romconv.1 @ONLY)

install(TARGETS romconv RUNTIME DESTINATION ${program_dir})
install(FILES README.md DESTINATION ${doc_dir})
# The example, the listing it gives, and the ROM and testbenches that load it.
install(FILES examples/Romfile.COE examples/Romfile.HEX.expected DESTINATION ${doc_dir}/examples)
install(FILES examples/verilog/rom.v examples/verilog/rom_tb.v DESTINATION ${doc_dir}/examples/verilog)
install(FILES examples/vhdl/rom.vhd examples/vhdl/rom_tb.vhd DESTINATION ${doc_dir}/examples/vhdl)

# Compresses a file as Debian wants it: gzip -9, no name or time stamp in it.
function(romconv_gzip input output)
    execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${input} OUTPUT_FILE ${output}
                    COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The .deb's changelog is the release's: the .rpm carries the same entries.
# It must have an entry for this version at its top, and its trailer names
# the maintainer.
if(ROMCONV_DEBIAN OR ROMCONV_RPM)
    set(changelog ${PROJECT_SOURCE_DIR}/release/debian/changelog)
    configure_file(${changelog} changelog COPYONLY)
    file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
    if(NOT changelog_top MATCHES "^romconv \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "${changelog} has no entry for ${PROJECT_VERSION} at its top")
    endif()
    file(STRINGS ${changelog} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- (.+>)  .*$" "\\1" ROMCONV_MAINTAINER "${changelog_trailer}")
endif()

if(ROMCONV_DEBIAN)
    # The licence in Debian's machine-readable copyright format, made from
    # LICENSE: its copyright line, then its text as a field of its own.
    file(READ LICENSE license)
    string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)\n" found "${license}")
    set(holder "${CMAKE_MATCH_1}")
    string(FIND "${license}" "Permission is hereby granted" start)
    string(SUBSTRING "${license}" ${start} -1 license_text)
    string(STRIP "${license_text}" license_text)
    string(REPLACE "\n" "\n " license_text " ${license_text}")
    string(REPLACE "\n \n" "\n .\n" license_text "${license_text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
         "Upstream-Name: romconv\n"
         "\n"
         "Files: *\n"
         "Copyright: ${holder}\n"
         "License: Expat\n"
         "${license_text}\n")

    romconv_gzip(${CMAKE_CURRENT_BINARY_DIR}/romconv.1 ${CMAKE_CURRENT_BINARY_DIR}/romconv.1.gz)
    romconv_gzip(${changelog} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/romconv.1.gz DESTINATION ${man_dir})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
            DESTINATION ${doc_dir})
else()
    install(FILES LICENSE DESTINATION ${doc_dir})
    if(ROMCONV_RPM)
        # Compressed, as rpmbuild's own clean-up would leave it.
        romconv_gzip(${CMAKE_CURRENT_BINARY_DIR}/romconv.1 ${CMAKE_CURRENT_BINARY_DIR}/romconv.1.gz)
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/romconv.1.gz DESTINATION ${man_dir})
    elseif(NOT WIN32 AND NOT WASI)
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/romconv.1 DESTINATION ${man_dir})
    endif()
endif()

if(ROMCONV_RPM)
    # The changelog's entries as an RPM has them: "* Mon Dec 21 2026 name
    # <address> - version-release", then one "- " line an item.
    set(CPACK_RPM_PACKAGE_RELEASE 1)
    file(STRINGS ${changelog} changelog_lines)
    set(CPACK_ROMCONV_RPM_CHANGELOG "")
    foreach(line IN LISTS changelog_lines)
        if(line MATCHES "^romconv \\(([^)]+)\\) ")
            set(entry_version ${CMAKE_MATCH_1})
            set(entry_items "")
        elseif(line MATCHES "^  \\* (.*)$")
            string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^    (.*)$")
            string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^ -- (.+>)  ([A-Z][a-z]+), ([0-9]+) ([A-Z][a-z]+) ([0-9]+) ")
            string(APPEND CPACK_ROMCONV_RPM_CHANGELOG
                "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                "${CMAKE_MATCH_1} - ${entry_version}-${CPACK_RPM_PACKAGE_RELEASE}\n"
                "${entry_items}\n")
        endif()
    endforeach()
endif()

set(CPACK_PACKAGE_NAME romconv)
set(CPACK_PACKAGE_VENDOR "the romconv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a ROM image in Romfile.COE into the listing Romfile.HEX")
set(CPACK_PACKAGE_DESCRIPTION
"romconv reads a ROM image kept as comma-separated text in Romfile.COE
(three header lines, then 128 lines of eight field pairs) and writes the
plain listing Romfile.HEX that hardware tools load: one five-character word
a line, 1024 lines, CR LF. It takes no arguments and reports in one line on
standard output. Romfile.HEX changes only when the whole new listing has
been written: a failed run leaves it as it was. A word of the listing that
is not five hex digits is written as it stands, a warning on standard error
names it and the line it came from, and the exit status is 2, so that make
and scripts stop.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(ROMCONV_DEBIAN)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROMCONV_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # Debian's name for the architecture the program is built for, which
    # need not be that of the machine that packs it.
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    endif()
elseif(ROMCONV_RPM)
    # For the Red Hat family, named as rpmbuild names it.  rpmbuild's input
    # is our own template (release/rpm/romconv.rpmbuild.in), filled in by
    # CPack: CPack's own always writes a Group, which that family has dropped.
    set(CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_USER_BINARY_SPECFILE ${PROJECT_SOURCE_DIR}/release/rpm/romconv.rpmbuild.in)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_ROMCONV_RPM_PACKAGER "${ROMCONV_MAINTAINER}")
    # The summary as that family writes it: with a capital.
    string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
    string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_RPM_USER_FILELIST "%license ${CPACK_PACKAGING_INSTALL_PREFIX}/${doc_dir}/LICENSE")
    # The system's own folders belong to the system's own packages.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
        ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR} ${CPACK_PACKAGING_INSTALL_PREFIX}/${man_dir})
    set(CPACK_RPM_COMPRESSION_TYPE xz)
elseif(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
        set(package_system windows-x86)
    else()
        set(package_system windows-${CMAKE_SYSTEM_PROCESSOR})
    endif()
else()
    set(CPACK_GENERATOR TGZ)
    set(package_system linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
if(package_system)
    set(CPACK_PACKAGE_FILE_NAME romconv-${PROJECT_VERSION}-${package_system})
endif()
include(CPack)
