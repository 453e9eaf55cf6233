/* The C interface of the signature-card API (quillet.dll): the zka_sig_ exports. Every export returns the
   result code and ends with errLen (in/out) and errCode (at least 6 bytes) for the result's error bytes. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps the exports visible even when the library is built with hidden symbols by default. */
#define ZKA_SIG_API __attribute__((visibility("default")))

/* An input of `len` bytes that stay in the caller's memory; the struct holds only the pointer, so
   the bytes must outlive the call. */
typedef struct {
    int len;
    const unsigned char* data;
} ZkaSigBlob;

/* Holds its bytes itself, so an array of these is one block of memory with 256 bytes of room per
   entry, however short the key in it is. */
typedef struct {
    int len;
    unsigned char data[256];
} ZkaSigKeyBuf;

/* None of the five output pointers may be null. The reader name is read up to its zero or 80
   characters, and all four texts are then written back zero-filled whatever the result, so a text
   that fills its field has no closing zero. */
ZKA_SIG_API int zka_sig_open(int* ctHandle, char readerName[80], char apiVersion[20], char ktVersion[20],
                             char vendor[80], int* errLen, unsigned char* errCode);
/* Both errLen and errCode must be given for either to be filled. errLen then gets the full count
   of error bytes, though at most 6 are copied. */
ZKA_SIG_API int zka_sig_close(int ctHandle, int* errLen, unsigned char* errCode);
/* For a card handle that no object has, errLen on entry counts as the room in errCode: with 0 no
   byte is written, yet errLen comes back as 2. So set it before each call. */
ZKA_SIG_API int zka_sig_alive(int cardHandle, int* errLen, unsigned char* errCode);
/* The length includes the closing zero: a text of 30 characters needs 31. With less room infoLen
   gets 31, the result is 3, 00 01 and info stays untouched; a null info with length 0 thus asks
   for the size. */
ZKA_SIG_API int zka_sig_get_info(int ctHandle, int* infoLen, char* info, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_card_available(int ctHandle, int* errLen, unsigned char* errCode);
/* The flag is written even when the operation fails, but stays untouched for an unknown card
   handle. */
ZKA_SIG_API int zka_sig_card_account_connected(int cardHandle, unsigned char* connected, int* errLen,
                                               unsigned char* errCode);
/* Runs outside the lock of the other exports; under it, a long wait would hold up every other
   call, including the cancel meant to end it. */
ZKA_SIG_API int zka_sig_wait_reader_event(const char* readerName, int timeoutMs, int* event, int* errLen,
                                          unsigned char* errCode);
/* Finds the wait by its reader name, so it needs the same name the wait was started with. */
ZKA_SIG_API int zka_sig_cancel_wait_reader_event(const char* readerName, int* errLen, unsigned char* errCode);
/* Gives the card handle that the card operations below take in place of the ctHandle. The handle
   and keyFlag are written on failure too, but efId and efGdo only when the code is 0, and a
   shorter field leaves the rest of its array unchanged. */
ZKA_SIG_API int zka_sig_init_signature_application(int ctHandle, int* cardHandle, unsigned char efId[24],
                                                   unsigned char efGdo[12], unsigned char* keyFlag, int* errLen,
                                                   unsigned char* errCode);
ZKA_SIG_API int zka_sig_fini_signature_application(int cardHandle, int* errLen, unsigned char* errCode);
/* The selectors are cut to one byte, so 0x101 selects the same as 1. When the buffer is too small
   the card has already been asked, and a second call with the needed length asks it again. */
ZKA_SIG_API int zka_sig_get_key_info(int cardHandle, int keySel1, int keySel2, int* keyInfoLen,
                                     unsigned char* keyInfo, int* errLen, unsigned char* errCode);
/* A null buffer passes only with length 0; a positive length without a buffer is refused before
   the card is asked. */
ZKA_SIG_API int zka_sig_get_prot_data(int cardHandle, int* protLen, unsigned char* protData, int* errLen,
                                      unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_key_usage_counter(int cardHandle, int keySel, int* counter, int* errLen,
                                               unsigned char* errCode);
/* No PIN passes through this call: the caller gives only the card handle. */
ZKA_SIG_API int zka_sig_change_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_reset_signature_PIN(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_fbz_signature_pin(int cardHandle, unsigned char* retryCounter, int* errLen,
                                              unsigned char* errCode);
ZKA_SIG_API int zka_sig_verify_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_change_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_change_alphanum_CSA_password(int cardHandle, int* errLen, unsigned char* errCode);
/* The 8 only documents the size: C passes a plain pointer, so the compiler does not catch a
   shorter array. */
ZKA_SIG_API int zka_sig_reset_CSA_init(int cardHandle, unsigned char rnd[8], int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_reset_CSA_password(int cardHandle, int len1, const unsigned char* data1, int len2,
                                           const unsigned char* data2, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_fbz_csa_password(int cardHandle, unsigned char* retryCounter, int* errLen,
                                             unsigned char* errCode);
ZKA_SIG_API int zka_sig_reset_signature_card(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_hash(int cardHandle, int oidLen, const char* hashOid, int dataLen, const unsigned char* data,
                             int ihvLen, const unsigned char* ihv, const unsigned char counter[8], int* hashLen,
                             unsigned char* hash, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_digital_signature(int cardHandle, int oidLen, const char* sigAlgOid, int hashLen,
                                          const unsigned char* hash, int* sigLen, unsigned char* sig, int* errLen,
                                          unsigned char* errCode);
ZKA_SIG_API int zka_sig_decrypt(int cardHandle, int cryptLen, const unsigned char* crypt, int* plainLen,
                                unsigned char* plain, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_cs_authentication(int cardHandle, int dataLen, const unsigned char* data, int* sigLen,
                                          unsigned char* sig, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_cs_authentication_selPad(int cardHandle, int padSelector, int dataLen,
                                                 const unsigned char* data, int* sigLen, unsigned char* sig,
                                                 int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_challenge(int cardHandle, unsigned char challenge[8], int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_icc_ifd_init(int cardHandle, int* certLen, unsigned char* cert, int* errLen,
                                     unsigned char* errCode);
ZKA_SIG_API int zka_sig_icc_aut(int cardHandle, int len1, const unsigned char* in1, const unsigned char in2[12],
                                const unsigned char in3[8], unsigned char rnd[8], int* tokenLen, unsigned char* token,
                                int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_ifd_aut(int cardHandle, int len, const unsigned char* data, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_certificate(int cardHandle, int certNo, int* certLen, unsigned char* cert, int* errLen,
                                         unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_certificate_reference(int cardHandle, int certNo, int* refLen, unsigned char* ref,
                                                   int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_load_certificate(int cardHandle, int certNo, unsigned count, const ZkaSigBlob* certs,
                                         int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_load_certificate_reference(int cardHandle, int certNo, int refLen, const unsigned char* ref,
                                                   int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_public_key(int cardHandle, int keySel, int* keyLen, unsigned char* key, int* errLen,
                                        unsigned char* errCode);
/* One count serves both arrays, so `out` needs as many entries as `in`. */
ZKA_SIG_API int zka_sig_read_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* in, ZkaSigKeyBuf* out,
                                           int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_write_public_key_ka(int cardHandle, unsigned count, const ZkaSigBlob* keys, int* errLen,
                                            unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode);
/* The text is not const here, so C++ callers need an array of their own instead of a literal. */
ZKA_SIG_API int zka_sig_change_display_message(int cardHandle, char message[8], int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_read_notepad(int cardHandle, int noteSel, int* len, unsigned char* data, int* errLen,
                                     unsigned char* errCode);
ZKA_SIG_API int zka_sig_write_notepad(int cardHandle, int noteSel, int len, const unsigned char* data, int* errLen,
                                      unsigned char* errCode);

#ifdef __cplusplus
}
#endif
