# The Java bridge's part of quillet: the native methods of zkasig.JZkaSig, each over one zka_sig_ export,
# compiled into the library (their objects must not sit in a static archive, where nothing pulls them in)
# and exported under their plain JNI names. JNI's headers come from the JDK.
# The JDK is the one whose javac builds zkasig.jar (Debian's JDK 17 keeps no JAVA_HOME).
find_package(Java 17 REQUIRED COMPONENTS Development)
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    file(REAL_PATH ${Java_JAVAC_EXECUTABLE} javac_file)
    cmake_path(GET javac_file PARENT_PATH javac_folder)
    cmake_path(GET javac_folder PARENT_PATH JAVA_HOME)
endif()
find_package(JNI REQUIRED COMPONENTS JVM)

set(QUILLET_JNI_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/jni_call.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jzkasig_certificates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jzkasig_notepad.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jzkasig_pin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jzkasig_signing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jzkasig_terminal.cpp
)

set(QUILLET_JNI_METHODS
    open close alive getInfo cardAvailable cardAccountConnected init fini getKeyInfo getProtData
    changeSignaturePIN resetSignaturePin getFbzSignaturePin verifyCsaPassword changeCSAPassword
    changeAlphanumCSAPassword resetCSAInit resetCSAPassword getFbzCsaPassword resetSignatureCard
    hash digitalSignature decrypt csAuthentication csAuthenticationSelPad getChallenge iccIfdInit iccAut ifdAut
    readCertificate readCertificateReference loadCertificate loadCertificateReference readPublicKey
    readPublicKeyKA writePublicKeyKA readKeyUsageCounter
    readDisplayMessage changeDisplayMessage readNotepad writeNotepad
)
# The reader-event pair needs the wait and cancel exports.
if("zka_sig_wait_reader_event" IN_LIST QUILLET_EXPORTS)
    list(APPEND QUILLET_JNI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/jzkasig_reader_events.cpp)
    list(APPEND QUILLET_JNI_METHODS waitReaderEvent cancelWaitReaderEvent)
endif()
list(TRANSFORM QUILLET_JNI_METHODS PREPEND "Java_zkasig_JZkaSig_" OUTPUT_VARIABLE QUILLET_JNI_EXPORTS)
