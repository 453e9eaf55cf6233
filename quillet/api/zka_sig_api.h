/* The signature-card API for C and C++ applications: the zka_sig_ functions of libquillet.so
   ("quillet.dll"). quillet/README.md tells the road of one signature, the threads and waits, and what each
   result means; the example quillet/examples/sign_file.c uses nothing else than this header.

   Conventions of every function:
   - The return value is the result code (ZKA_SIG_OK or one of the ZKA_SIG_ERR_ codes below).
   - The last two arguments are errLen (in/out) and errCode (a buffer of at least ZKA_SIG_ERR_BYTES bytes):
     on return errLen holds the length of the result's error bytes and errCode their first six; on success
     errLen is 0. Set errLen to ZKA_SIG_ERR_BYTES before each call: for an unknown card handle it is read
     as errCode's size.
   - A variable-length output comes as an in/out length and a buffer: the length is the buffer's capacity
     on entry and the bytes written on return. Too small a buffer gives ZKA_SIG_ERR_CALL with error bytes
     00 01 and the length needed in the length.
   - Character outputs of a fixed width are zero-filled; a text that fills the whole field has no zero.
   - The CT handle names an opened reader (zka_sig_open); the card handle names the signature application
     opened on its card (zka_sig_init_signature_application).
   - Calls that need the user (the PIN pad, an on-screen question) block the calling thread until the user
     has answered or the terminal's time-out ends the entry. On-screen questions need a desktop: without
     one a signature asks only for the PIN, and a confirmation ends as cancelled. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ZKA_SIG_API __attribute__((visibility("default")))

/* Result codes. */
#define ZKA_SIG_OK 0
/* The reader or the connection to it: error byte 01 not opened/connected, 02 reader in use by another
   application (worth retrying), 03 malformed terminal answer, FF connection failed; 00 05 the reader
   name given to zka_sig_open is not the configured one. */
#define ZKA_SIG_ERR_READER 1
/* No card in the reader (no error bytes). */
#define ZKA_SIG_ERR_NO_CARD 2
/* The call itself could not be carried out; the two error bytes say why (ZKA_SIG_CALL_ below). */
#define ZKA_SIG_ERR_CALL 3
/* The card terminal reported an error: six error bytes 00 01 and a four-byte code (README.md), e.g.
   00 01 01 14 69 83 signature PIN blocked, 00 01 02 09 00 00 cancelled by the user. */
#define ZKA_SIG_ERR_TERMINAL 4
/* The card refused a command: error bytes CLA INS P1 P2 SW1 SW2 (01 02: no key usage record). */
#define ZKA_SIG_ERR_CARD 5
/* The card handle is no longer valid: the card was changed since zka_sig_init_signature_application. */
#define ZKA_SIG_ERR_CARD_CHANGED 6

/* The error bytes of ZKA_SIG_ERR_CALL, as (errCode[0] << 8) | errCode[1]. */
#define ZKA_SIG_CALL_BUFFER_TOO_SMALL 0x0001   /* the length output holds the length needed */
#define ZKA_SIG_CALL_WRONG_LENGTH 0x0002       /* an input of the wrong length (hash, cryptogram, ...) */
#define ZKA_SIG_CALL_UNKNOWN_ALGORITHM 0x0003  /* unknown identifier, or the card has no such algorithm */
#define ZKA_SIG_CALL_OUT_OF_RANGE 0x0004       /* a number or selector out of range, or not the configured reader */
#define ZKA_SIG_CALL_NO_READER 0x0005          /* no opened reader for the CT handle, or no usable configuration */
#define ZKA_SIG_CALL_UNKNOWN_CARD_HANDLE 0x0006
#define ZKA_SIG_CALL_WRONG_COMMAND 0x0007      /* a key-agreement command of the wrong class or instruction */
#define ZKA_SIG_CALL_CARD_DATA_MISSING 0x0101  /* the card names no file or reference for this */
#define ZKA_SIG_CALL_DIALOG_CANCELLED 0x0201   /* the on-screen password dialog was cancelled */
#define ZKA_SIG_CALL_FAILED 0x0301             /* any other failure inside the library */
#define ZKA_SIG_CALL_WAIT_TIMED_OUT 0x0302     /* zka_sig_wait_reader_event: the time-out passed */
#define ZKA_SIG_CALL_WAIT_CANCELLED 0x0303     /* zka_sig_wait_reader_event: cancelled */

/* Sizes of the fixed buffers. */
#define ZKA_SIG_ERR_BYTES 6        /* errCode */
#define ZKA_SIG_READER_NAME 80     /* readerName and vendor of zka_sig_open */
#define ZKA_SIG_VERSION_TEXT 20    /* apiVersion and ktVersion of zka_sig_open */

/* Signature algorithms of zka_sig_digital_signature, with the length of the hash each signs. Pass the text
   without its terminating zero: oidLen = strlen(identifier). */
#define ZKA_SIG_ALG_SHA1_RSA "1.2.840.113549.1.1.5"                  /* 20-byte hash */
#define ZKA_SIG_ALG_ID21_RSA "1.3.36.3.4.3.2.2"                      /* 20-byte hash, the card's algorithm 21 */
#define ZKA_SIG_ALG_SHA256_RSA "1.2.840.113549.1.1.11"               /* 32-byte hash */
#define ZKA_SIG_ALG_SHA384_RSA "1.2.840.113549.1.1.12"               /* 48-byte hash */
#define ZKA_SIG_ALG_SHA512_RSA "1.2.840.113549.1.1.13"               /* 64-byte hash */
#define ZKA_SIG_ALG_SHA256_RSA_PSS "1.2.840.113549.1.1.10-SHA-256"   /* 32-byte hash */
#define ZKA_SIG_ALG_SHA384_RSA_PSS "1.2.840.113549.1.1.10-SHA-384"   /* 48-byte hash */
#define ZKA_SIG_ALG_SHA512_RSA_PSS "1.2.840.113549.1.1.10-SHA-512"   /* 64-byte hash */

/* Hash algorithms of zka_sig_hash (the card computes the last step of a hash). */
#define ZKA_SIG_HASH_SHA1 "1.3.14.3.2.26"
#define ZKA_SIG_HASH_RIPEMD160 "1.3.36.3.2.1"
#define ZKA_SIG_HASH_SHA256 "2.16.840.1.101.3.4.2.1"
#define ZKA_SIG_HASH_SHA384 "2.16.840.1.101.3.4.2.2"
#define ZKA_SIG_HASH_SHA512 "2.16.840.1.101.3.4.2.3"

/* Certificate numbers of zka_sig_read_certificate (0, 2, 4 also for the references). */
#define ZKA_SIG_CERT_SIGNATURE 0
#define ZKA_SIG_CERT_AUTHENTICATION 2
#define ZKA_SIG_CERT_DECRYPTION 4

/* Events of zka_sig_wait_reader_event. */
#define ZKA_SIG_EVENT_CARD_INSERTED 0
#define ZKA_SIG_EVENT_CARD_REMOVED 1

typedef struct {
    int len;
    const unsigned char* data;
} ZkaSigBlob;

typedef struct {
    int len;
    unsigned char data[256];
} ZkaSigKeyBuf;

/* The reader. */

/* Opens the reader (readerName empty: the configured one, whose name comes back in readerName) and
   gives its CT handle, the API's version and the reader's version and vendor texts. Also connects: a
   reader another application holds gives ZKA_SIG_ERR_READER, 02. */
ZKA_SIG_API int zka_sig_open(int* ctHandle, char readerName[80], char apiVersion[20], char ktVersion[20],
                             char vendor[80], int* errLen, unsigned char* errCode);
/* Closes the reader and frees it for other applications; the CT handle may be opened again. */
ZKA_SIG_API int zka_sig_close(int ctHandle, int* errLen, unsigned char* errCode);
/* Whether the card of the card handle is still the one opened (ZKA_SIG_ERR_CARD_CHANGED, ZKA_SIG_ERR_NO_CARD). */
ZKA_SIG_API int zka_sig_alive(int cardHandle, int* errLen, unsigned char* errCode);
/* The API's information text ("KEY=value" lines ending in CR LF, zero-terminated; with a CT handle also
   the reader's); infoLen is the capacity on entry and the text's length + 1 on return. Any time. */
ZKA_SIG_API int zka_sig_get_info(int ctHandle, int* infoLen, char* info, int* errLen, unsigned char* errCode);
/* Whether a card is in the opened reader (ZKA_SIG_OK, or ZKA_SIG_ERR_NO_CARD). */
ZKA_SIG_API int zka_sig_card_available(int ctHandle, int* errLen, unsigned char* errCode);
/* The card's "account connected" flag: *connected 1, or 0 when the card is not tied to an account. */
ZKA_SIG_API int zka_sig_card_account_connected(int cardHandle, unsigned char* connected, int* errLen,
                                               unsigned char* errCode);
/* Blocks until a card is inserted into or removed from the configured reader (*event: the
   ZKA_SIG_EVENT_), timeoutMs passes (0: no limit; ZKA_SIG_CALL_WAIT_TIMED_OUT) or another thread cancels;
   the other calls go on meanwhile. */
ZKA_SIG_API int zka_sig_wait_reader_event(const char* readerName, int timeoutMs, int* event, int* errLen,
                                          unsigned char* errCode);
/* From another thread: ends the zka_sig_wait_reader_event calls waiting on the reader
   (ZKA_SIG_CALL_WAIT_CANCELLED). */
ZKA_SIG_API int zka_sig_cancel_wait_reader_event(const char* readerName, int* errLen, unsigned char* errCode);

/* The signature application on the card. */

/* Opens the signature application on the card and gives the card handle, the card's EF.ID (24 bytes)
   and EF.GDO (12 bytes) and its key flag. */
ZKA_SIG_API int zka_sig_init_signature_application(int ctHandle, int* cardHandle, unsigned char efId[24],
                                                   unsigned char efGdo[12], unsigned char* keyFlag, int* errLen,
                                                   unsigned char* errCode);
/* Closes the application; the card handle is no longer valid. */
ZKA_SIG_API int zka_sig_fini_signature_application(int cardHandle, int* errLen, unsigned char* errCode);
/* The card's key information record for two selector bytes. */
ZKA_SIG_API int zka_sig_get_key_info(int cardHandle, int keySel1, int keySel2, int* keyInfoLen,
                                     unsigned char* keyInfo, int* errLen, unsigned char* errCode);
/* The card's protocol data object (DF 20). */
ZKA_SIG_API int zka_sig_get_prot_data(int cardHandle, int* protLen, unsigned char* protData, int* errLen,
                                      unsigned char* errCode);
/* How often the key of selector 0, 2 or 4 was used. */
ZKA_SIG_API int zka_sig_read_key_usage_counter(int cardHandle, int keySel, int* counter, int* errLen,
                                               unsigned char* errCode);

/* PIN and CSA password: every secret is typed on the reader's PIN pad (these calls block until then). */

/* Changes the signature PIN (old and new typed on the PIN pad). */
ZKA_SIG_API int zka_sig_change_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode);
/* Resets the signature PIN's retry counter with the reset code (PIN pad). */
ZKA_SIG_API int zka_sig_reset_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode);
/* The signature PIN's retry counter: the tries left; 0 means blocked. Ask before signing. */
ZKA_SIG_API int zka_sig_get_fbz_signature_pin(int cardHandle, unsigned char* retryCounter, int* errLen,
                                              unsigned char* errCode);
/* Verifies the CSA password (PIN pad). */
ZKA_SIG_API int zka_sig_verify_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
/* Changes the numeric CSA password (PIN pad). */
ZKA_SIG_API int zka_sig_change_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
/* Changes an alphanumeric CSA password: the old one in an on-screen dialog, the new one on the PIN pad. */
ZKA_SIG_API int zka_sig_change_alphanum_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
/* Starts the CSA password reset: the card's 8-byte challenge in rnd. */
ZKA_SIG_API int zka_sig_reset_CSA_init(int cardHandle, unsigned char rnd[8], int* errLen, unsigned char* errCode);
/* Completes the CSA password reset with the two commands the card's issuer computed from the challenge. */
ZKA_SIG_API int zka_sig_reset_CSA_password(int cardHandle, int len1, const unsigned char* data1, int len2,
                                           const unsigned char* data2, int* errLen, unsigned char* errCode);
/* The CSA password's retry counter. */
ZKA_SIG_API int zka_sig_get_fbz_csa_password(int cardHandle, unsigned char* retryCounter, int* errLen,
                                             unsigned char* errCode);
/* Ends what the last PIN entry allowed: the next signature asks for the PIN again. Needs an opened reader. */
ZKA_SIG_API int zka_sig_reset_signature_card(int cardHandle, int* errLen, unsigned char* errCode);

/* Signing, hashing, deciphering and authentication. */

/* The card computes the last step of a hash (ZKA_SIG_HASH_): the caller's interim hash value (ihvLen 0,
   20 or 32 bytes) with its 8-byte counter, and the rest of the data. */
ZKA_SIG_API int zka_sig_hash(int cardHandle, int oidLen, const char* hashOid, int dataLen, const unsigned char* data,
                             int ihvLen, const unsigned char* ihv, const unsigned char counter[8], int* hashLen,
                             unsigned char* hash, int* errLen, unsigned char* errCode);
/* Signs the hash (its length as the algorithm says; 0: the hash zka_sig_hash left on the card) with the
   signature key. Asks for the signature PIN on the reader's PIN pad (with a desktop, signatures left of
   an earlier entry need only the on-screen question); sig needs room for the key's length (256 bytes for
   a 2048-bit key). */
ZKA_SIG_API int zka_sig_digital_signature(int cardHandle, int oidLen, const char* sigAlgOid, int hashLen,
                                          const unsigned char* hash, int* sigLen, unsigned char* sig, int* errLen,
                                          unsigned char* errCode);
/* Deciphers a cryptogram of the decryption key's length (at most 254 bytes); may ask for the CSA password. */
ZKA_SIG_API int zka_sig_decrypt(int cardHandle, int cryptLen, const unsigned char* crypt, int* plainLen,
                                unsigned char* plain, int* errLen, unsigned char* errCode);
/* Client/server authentication: signs the data with the authentication key (padding selector 5). */
ZKA_SIG_API int zka_sig_cs_authentication(int cardHandle, int dataLen, const unsigned char* data, int* sigLen,
                                          unsigned char* sig, int* errLen, unsigned char* errCode);
/* The same with a padding selector (5, 22, 38, 70, 86 or 102). */
ZKA_SIG_API int zka_sig_cs_authentication_selPad(int cardHandle, int padSelector, int dataLen,
                                                 const unsigned char* data, int* sigLen, unsigned char* sig,
                                                 int* errLen, unsigned char* errCode);
/* An 8-byte challenge of the card. */
ZKA_SIG_API int zka_sig_get_challenge(int cardHandle, unsigned char challenge[8], int* errLen, unsigned char* errCode);

/* Device authentication between the card and a host application (the three steps in order). */

/* Step 1: the card's certificate for the device authentication. */
ZKA_SIG_API int zka_sig_icc_ifd_init(int cardHandle, int* certLen, unsigned char* cert, int* errLen,
                                     unsigned char* errCode);
/* Step 2: the card authenticates itself; gives its challenge (rnd) and token. */
ZKA_SIG_API int zka_sig_icc_aut(int cardHandle, int len1, const unsigned char* in1, const unsigned char in2[12],
                                const unsigned char in3[8], unsigned char rnd[8], int* tokenLen, unsigned char* token,
                                int* errLen, unsigned char* errCode);
/* Step 3: the host's answer to the card's challenge. */
ZKA_SIG_API int zka_sig_ifd_aut(int cardHandle, int len, const unsigned char* data, int* errLen, unsigned char* errCode);

/* Certificates and public keys. */

/* The certificate certNo (0 to 5: ZKA_SIG_CERT_ and the next number for the second certificate of each
   key); DER bytes, empty when the card has none. */
ZKA_SIG_API int zka_sig_read_certificate(int cardHandle, int certNo, int* certLen, unsigned char* cert, int* errLen,
                                         unsigned char* errCode);
/* The certificate reference of certNo 0, 2 or 4. */
ZKA_SIG_API int zka_sig_read_certificate_reference(int cardHandle, int certNo, int* refLen, unsigned char* ref,
                                                   int* errLen, unsigned char* errCode);
/* Loads a certificate onto the card as the list of card commands that write it (confirmed on screen). */
ZKA_SIG_API int zka_sig_load_certificate(int cardHandle, int certNo, unsigned count, const ZkaSigBlob* certs,
                                         int* errLen, unsigned char* errCode);
/* Loads a certificate reference (confirmed on screen). */
ZKA_SIG_API int zka_sig_load_certificate_reference(int cardHandle, int certNo, int refLen, const unsigned char* ref,
                                                   int* errLen, unsigned char* errCode);
/* The public key of selector 0, 2, 4 (the card's keys) or 6 to 8. */
ZKA_SIG_API int zka_sig_read_public_key(int cardHandle, int keySel, int* keyLen, unsigned char* key, int* errLen,
                                        unsigned char* errCode);
/* Secured key-agreement commands passed to the card; count - 1 answers in out. */
ZKA_SIG_API int zka_sig_read_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* in, ZkaSigKeyBuf* out,
                                           int* errLen, unsigned char* errCode);
/* Secured key-agreement commands that write keys. */
ZKA_SIG_API int zka_sig_write_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* keys, int* errLen,
                                            unsigned char* errCode);

/* Display message and notepad. */

/* The card's 8-character display message, blank-filled (asks for the signature PIN on the PIN pad). */
ZKA_SIG_API int zka_sig_read_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode);
/* Changes it (confirmed on screen, signature PIN on the PIN pad); the buffer is blank-filled from its
   first zero byte on. */
ZKA_SIG_API int zka_sig_change_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode);
/* Reads notepad noteSel (may ask for the CSA password). */
ZKA_SIG_API int zka_sig_read_notepad(int cardHandle, int noteSel, int* len, unsigned char* data, int* errLen,
                                     unsigned char* errCode);
/* Writes notepad noteSel (may ask for the CSA password). */
ZKA_SIG_API int zka_sig_write_notepad(int cardHandle, int noteSel, int len, const unsigned char* data, int* errLen,
                                      unsigned char* errCode);

#ifdef __cplusplus
}
#endif
