// The signature-application object: one per reader opened through the API, with its handles, its KT
// command layer and, once the signature application on the card is open, the card data the operations
// need. Every operation follows one frame: an enter line, the body, a leaving line with the result;
// whatever it throws becomes a result. The families of operations live in files of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/base/zka_sig_result.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command_layer.h"

inline constexpr char kApiVersion[] = "1.9.20.0";
// The detail of a log line for a thrown object that is no standard exception (its wording is the log's).
inline constexpr char kUnknownObject[] = " , unknown Object was thrown, which is not deferd from Excepion!";

// The lock every export holds while it runs: the objects are used from any thread of the application
// (a Java VM's included). A wait for a card change takes it only to find what to watch, so that the
// other calls go on while it waits.
std::mutex& ZkaSigApiLock();

class C_ZKASIG {
public:
    // Accepts only the configured reader (an empty name stands for it and is replaced by it); throws
    // C_ZkaSigException 1, 00 05 for any other.
    C_ZKASIG(std::string& readerName, int ctHandle);
    ~C_ZKASIG();
    C_ZKASIG(const C_ZKASIG&) = delete;
    C_ZKASIG& operator=(const C_ZKASIG&) = delete;

    // At unload: destroys every object (the log is switched off first).
    static void CLEAR();
    // The first object with that card handle (never one for 0, which no open application has) or CT handle.
    static C_ZKASIG* GETZKASIGBYCARDHANDLE(int cardHandle);
    static C_ZKASIG* GETZKASIGBYCTHANDLE(int ctHandle);

    // Terminal operations.
    static C_ZkaSigResult OPEN(int& ctHandle, std::string& readerName, std::string& apiVersion,
                               std::string& ktVersion, std::string& vendor);
    static C_ZkaSigResult CLOSE(int ctHandle);
    C_ZkaSigResult ALIVE();
    static C_ZkaSigResult CARD_AVAILABLE(int ctHandle);
    C_ZkaSigResult CARD_ACCOUNT_CONNECTED(std::uint8_t& connected);
    // Blocks until a card comes into or goes out of the configured reader (event in/out: 0 inserted,
    // 1 removed); the cancel ends it from another thread with 3, 03 03.
    static C_ZkaSigResult wait_reader_event(const std::string& readerName, int timeoutMs, int& event);
    static C_ZkaSigResult cancel_wait_reader_event(const std::string& readerName);

    // Application opening and card data.
    static C_ZkaSigResult INIT_SIGNATURE_APPLICATION(int ctHandle, int& cardHandle, ByteString& efId,
                                                     ByteString& efGdo, std::uint8_t& keyFlag);
    C_ZkaSigResult FINI_SIGNATURE_APPLICATION();
    static std::string GETINFO(C_ZKASIG* object);
    C_ZkaSigResult GET_KEY_INFO(std::uint8_t selector1, std::uint8_t selector2, ByteString& keyInfo);
    C_ZkaSigResult GET_PROTDATA(ByteString& protData);

    // PIN and password (the secrets are typed on the terminal's PIN pad, never passed through here).
    C_ZkaSigResult CHANGE_SIGNATURE_PIN();
    C_ZkaSigResult RESET_SIGNATURE_PIN();
    C_ZkaSigResult VERIFY_CSA_PASSWORD();
    C_ZkaSigResult CHANGE_CSA_PASSWORD(bool alphanumeric);
    C_ZkaSigResult RESET_CSA_INIT(ByteString& challenge);
    // The two card commands are wiped when the call ends.
    C_ZkaSigResult RESET_CSA_PASSWORD(ByteString& resetCommand, ByteString& newPasswordCommand);
    C_ZkaSigResult GET_FBZ_SIGNATURE_PIN(std::uint8_t& retryCounter);
    C_ZkaSigResult GET_FBZ_CSA_PASSWORD(std::uint8_t& retryCounter);
    C_ZkaSigResult RESET_SIGNATURE_CARD();

    // Signing, hashing and decryption.
    C_ZkaSigResult DIGITAL_SIGNATURE(const std::string& oid, const ByteString& hash, ByteString& signature);
    C_ZkaSigResult HASH(const std::string& oid, const ByteString& data, const ByteString& interimHash,
                        const ByteString& counter, int& capacity, ByteString& hash);
    C_ZkaSigResult DECRYPT(const ByteString& cryptogram, ByteString& plaintext);
    C_ZkaSigResult CHECK_LENGTHSKCHAUT(int capacity);
    C_ZkaSigResult CS_AUTHENTICATION_SELPAD(int padSelector, const ByteString& data, ByteString& signature);
    C_ZkaSigResult GET_CHALLENGE(ByteString& challenge);

    // Device authentication.
    C_ZkaSigResult ICC_IFD_INIT(ByteString& certificate);
    C_ZkaSigResult ICC_AUT(const ByteString& certificate, const ByteString& keyReference, const ByteString& random,
                           ByteString& challenge, ByteString& token);
    C_ZkaSigResult IFD_AUT(const ByteString& token);

    // Certificates and public keys.
    C_ZkaSigResult LOAD_CERTIFICATE(std::uint8_t certNo, const std::vector<ByteString>& commands);
    C_ZkaSigResult LOAD_CERTIFICATE_REFERENCE(std::uint8_t certNo, const ByteString& command);
    C_ZkaSigResult READ_CERTIFICATE(int certNo, ByteString& certificate);
    C_ZkaSigResult READ_CERTIFICATE_REFERENCE(int certNo, ByteString& reference);
    C_ZkaSigResult READ_KEY_USAGE_COUNTER(int keySel, std::uint32_t& counter);
    C_ZkaSigResult READ_PUBLIC_KEY(int keySel, ByteString& key);
    C_ZkaSigResult READ_PUBLIC_KEY_KA(const std::vector<ByteString>& commands, std::vector<ByteString>& answers);
    C_ZkaSigResult WRITE_PUBLIC_KEY_KA(const std::vector<ByteString>& commands);
    ByteString READ_CERT_DATA(const ByteString& fileId);
    ByteString READ_CERT_REF_DATA(const ByteString& fileId);
    ByteString READ_BINARY(ByteString data, std::size_t total);
    ByteString READ_BIN();

    // Display message and notepad.
    C_ZkaSigResult READ_DISPLAY_MESSAGE(ByteString& message);
    C_ZkaSigResult CHANGE_DISPLAY_MESSAGE(const ByteString& message);
    C_ZkaSigResult READ_NOTEPAD(std::uint8_t record, ByteString& data);
    C_ZkaSigResult WRITE_NOTEPAD(std::uint8_t record, const ByteString& data);

    // A card command that the card may refuse with 69 82 until the CSA password is given: then the
    // password is verified on the PIN pad and the command sent once more.
    ByteString TransparentWithCsaPassword(const ByteString& apdu, bool secret = false);

    // One card command as KT command 14: the answer data without the status word. Throws the KT's
    // result, or 5 with CLA INS P1 P2 SW1 SW2 for a status word other than 90 00 and 62 82. With
    // `secret`, the log shows the lengths of command and answer data only.
    ByteString TRANSPARENTCMD(const ByteString& apdu, bool secret = false);
    void SE1_RESTORE();
    void SE2_RESTORE();

    // KT command `number` with `data`; its answer data, or throws the translated result. A six-zero
    // error block is success without output: where `outputRequired`, that is a malformed answer (1, 03).
    ByteString KtCall(std::uint8_t number, const ByteString& data, bool outputRequired);

    int CtHandle() const { return m_ctHandle; }
    int CardHandle() const { return m_cardHandle; }
    const std::string& ReaderName() const { return m_readerName; }
    const std::string& KtVersion() const { return m_ktVersion; }
    const std::string& KtVendor() const { return m_ktVendor; }
    bool KtOpened() const { return m_ktOpened; }
    const ByteString& KtCardHandle() const { return m_ktCardHandle; }
    const ByteString& CardData() const { return m_cardData; }
    std::uint16_t SignatureKeyLength() const { return m_signatureKeyLength; }
    std::uint16_t AuthenticationKeyLength() const { return m_authenticationKeyLength; }
    std::uint16_t DecryptionKeyLength() const { return m_decryptionKeyLength; }
    std::uint8_t KeyFlag() const { return m_keyFlag; }
    bool EnvironmentFlag() const { return m_environmentFlag; }
    bool HasKtLayer() const { return m_ktLayer != nullptr; }

    // The card handle as the log shows it.
    std::string CardHandleText() const { return std::to_string(m_cardHandle); }

    // How an operation's frame reports what its body threw besides C_ZkaSigException: with the
    // "leaving bad" line, or with "leaving very bad" and a standard exception's text.
    enum class FrameCatch { kBad, kVeryBad };
    // Runs an operation's body in the frame: a C_ZkaSigException becomes its result after the
    // "leaving bad" line with the result, anything else 3, 03 01.
    template <typename Body>
    C_ZkaSigResult RunFrame(const std::string& tag, FrameCatch style, Body&& body) {
        try {
            return body();
        } catch (const C_ZkaSigException& e) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , " + ResultText(e.Result()));
            return e.Result();
        } catch (const std::exception& e) {
            if (style == FrameCatch::kVeryBad)
                ApiLog(tag + " - leaving very bad", CardHandleText() + " ," + e.what());
            else
                ApiLog(tag + " - leaving bad", CardHandleText() + kUnknownObject);
            return zka_result::Unexpected();
        } catch (...) {
            ApiLog(tag + (style == FrameCatch::kVeryBad ? " - leaving very bad" : " - leaving bad"),
                   CardHandleText() + kUnknownObject);
            return zka_result::Unexpected();
        }
    }

private:
    bool m_ktOpened = false;
    int m_ctHandle = 0;
    std::string m_readerName;
    std::unique_ptr<C_KTCommandLayer> m_ktLayer;
    std::string m_ktVersion;
    std::string m_ktVendor;
    int m_cardHandle = 0;
    ByteString m_ktCardHandle;
    ByteString m_efId;
    ByteString m_efGdo;
    ByteString m_cardData;
    std::uint16_t m_signatureKeyLength = 0;
    std::uint16_t m_authenticationKeyLength = 0;
    std::uint16_t m_decryptionKeyLength = 0;
    std::uint8_t m_csaPasswordLengthClass = 0;
    std::uint8_t m_keyFlag = 0;
    bool m_environmentFlag = true;

    // Card commands sent so far, and the count and hash algorithm right after the last successful HASH:
    // a signature over the hash the card holds needs that hash to be the card's last work.
    std::uint64_t m_commandsSent = 0;
    std::uint64_t m_hashDoneAt = 0;
    int m_hashAlgorithm = -1;

    // The largest card handle given out since the library was loaded: a handle is never given twice.
    static int s_lastCardHandle;
};
