// The signature-card API for Java: one object per application, whose native methods (in quillet) call the
// zka_sig_ functions and hand every output back through the setters below. Not thread-safe as an object.
package zkasig;

public class JZkaSig {
    static {
        System.loadLibrary("quillet");
    }

    private byte[] errorCode = new byte[0];
    private int cardReader;
    private int card;
    private String readerName = "";
    private String apiVersion = "";
    private String readerVersion = "";
    private String vendorString = "";
    private String info = "";
    private byte[] efId = new byte[0];
    private byte[] efGdo = new byte[0];
    private int keyFlag;
    private int accountConnected;
    private long readerEvent;
    private byte[] keyInfo = new byte[0];
    private byte[] protData = new byte[0];
    private long keyUsageCounter;
    private int fbzSignaturePin;
    private int fbzCsaPassword;
    private byte[] rndResetCSA = new byte[0];
    private byte[] hash = new byte[0];
    private byte[] signature = new byte[0];
    private byte[] plaintext = new byte[0];
    private byte[] challenge = new byte[0];
    private byte[] certificate = new byte[0];
    private byte[] iccAutToken = new byte[0];
    private byte[] rndIfdAut = new byte[0];
    private byte[] certificateReference = new byte[0];
    private byte[] keydata = new byte[0];
    private byte[][] securedKeyData = new byte[0][];
    private byte[] displayMessage = new byte[0];
    private byte[] notepad = new byte[0];

    // The card terminal and the application on its card.
    public native int open(String readerName);
    public native int close(int ctHandle);
    public native int alive(int cardHandle);
    public native int getInfo(int ctHandle);
    public native int cardAvailable(int ctHandle);
    public native int cardAccountConnected(int cardHandle);
    public native int waitReaderEvent(String reader, long timeout, long event);
    public native int cancelWaitReaderEvent(String reader);
    public native int init(int ctHandle);
    public native int fini(int cardHandle);
    public native int getKeyInfo(int cardHandle, int keySel1, int keySel2);
    public native int getProtData(int cardHandle);

    // PIN and password.
    public native int changeSignaturePIN(int cardHandle);
    public native int resetSignaturePin(int cardHandle);
    public native int getFbzSignaturePin(int cardHandle);
    public native int verifyCsaPassword(int cardHandle);
    public native int changeCSAPassword(int cardHandle);
    public native int changeAlphanumCSAPassword(int cardHandle);
    public native int resetCSAInit(int cardHandle);
    public native int resetCSAPassword(int cardHandle, byte[] data1, byte[] data2);
    public native int getFbzCsaPassword(int cardHandle);
    public native int resetSignatureCard(int cardHandle);

    // Hashing, signing, decipher and device authentication.
    public native int hash(int cardHandle, byte[] hashOid, byte[] data, byte[] ihv, byte[] counter);
    public native int digitalSignature(int cardHandle, byte[] sigAlgOid, byte[] hash);
    public native int decrypt(int cardHandle, byte[] crypt);
    public native int csAuthentication(int cardHandle, byte[] data);
    public native int csAuthenticationSelPad(int cardHandle, int padSelector, byte[] data);
    public native int getChallenge(int cardHandle);
    public native int iccIfdInit(int cardHandle);
    public native int iccAut(int cardHandle, byte[] in1, byte[] in2, byte[] in3);
    public native int ifdAut(int cardHandle, byte[] data);

    // Certificates and keys.
    public native int readCertificate(int cardHandle, int certNo);
    public native int readCertificateReference(int cardHandle, int certNo);
    public native int loadCertificate(int cardHandle, int certNo, byte[][] certs);
    public native int loadCertificateReference(int cardHandle, int certNo, byte[] ref);
    public native int readPublicKey(int cardHandle, int keySel);
    public native int readPublicKeyKA(int cardHandle, byte[][] in);
    public native int writePublicKeyKA(int cardHandle, byte[][] keys);
    public native int readKeyUsageCounter(int cardHandle, int keySel);

    // Display message and notepad.
    public native int readDisplayMessage(int cardHandle);
    public native int changeDisplayMessage(int cardHandle, byte[] message);
    public native int readNotepad(int cardHandle, int noteSel);
    public native int writeNotepad(int cardHandle, int noteSel, byte[] data);

    // What the native methods hand back. A subclass may override them to see each output as it comes.
    public void setErrorCode(byte[] value) { errorCode = value; }
    public void setCardReader(int value) { cardReader = value; }
    public void setCard(int value) { card = value; }
    public void setReaderName(String value) { readerName = value; }
    public void setApiVersion(String value) { apiVersion = value; }
    public void setReaderVersion(String value) { readerVersion = value; }
    public void setVendorString(String value) { vendorString = value; }
    public void setInfo(String value) { info = value; }
    public void setEfId(byte[] value) { efId = value; }
    public void setEfGdo(byte[] value) { efGdo = value; }
    public void setKeyFlag(int value) { keyFlag = value; }
    public void setAccountConnected(int value) { accountConnected = value; }
    public void setReaderEvent(long value) { readerEvent = value; }
    public void setKeyInfo(byte[] value) { keyInfo = value; }
    public void setProtData(byte[] value) { protData = value; }
    public void setKeyUsageCounter(long value) { keyUsageCounter = value; }
    public void setFbzSignaturePin(int value) { fbzSignaturePin = value; }
    public void setFbzCsaPassword(int value) { fbzCsaPassword = value; }
    public void setRndResetCSA(byte[] value) { rndResetCSA = value; }
    public void setHash(byte[] value) { hash = value; }
    public void setSignature(byte[] value) { signature = value; }
    public void setPlaintext(byte[] value) { plaintext = value; }
    public void setChallenge(byte[] value) { challenge = value; }
    public void setCertificate(byte[] value) { certificate = value; }
    public void setIccAutToken(byte[] value) { iccAutToken = value; }
    public void setRndIfdAut(byte[] value) { rndIfdAut = value; }
    public void setCertificateReference(byte[] value) { certificateReference = value; }
    public void setKeydata(byte[] value) { keydata = value; }
    public void setSecuredKeyData(byte[] value) { securedKeyData = new byte[][] {value}; }
    public void appendSecuredKeyData(byte[] value) {
        byte[][] longer = java.util.Arrays.copyOf(securedKeyData, securedKeyData.length + 1);
        longer[securedKeyData.length] = value;
        securedKeyData = longer;
    }
    public void setDisplayMessage(byte[] value) { displayMessage = value; }
    public void setNotepad(byte[] value) { notepad = value; }

    public byte[] getErrorCode() { return errorCode; }
    public int getCardReader() { return cardReader; }
    public int getCard() { return card; }
    public String getReaderName() { return readerName; }
    public String getApiVersion() { return apiVersion; }
    public String getReaderVersion() { return readerVersion; }
    public String getVendorString() { return vendorString; }
    public String getInfo() { return info; }
    public byte[] getEfId() { return efId; }
    public byte[] getEfGdo() { return efGdo; }
    public int getKeyFlag() { return keyFlag; }
    public int getAccountConnected() { return accountConnected; }
    public long getReaderEvent() { return readerEvent; }
    public byte[] getKeyInfo() { return keyInfo; }
    public byte[] getProtData() { return protData; }
    public long getKeyUsageCounter() { return keyUsageCounter; }
    public int getFbzSignaturePin() { return fbzSignaturePin; }
    public int getFbzCsaPassword() { return fbzCsaPassword; }
    public byte[] getRndResetCSA() { return rndResetCSA; }
    public byte[] getHash() { return hash; }
    public byte[] getSignature() { return signature; }
    public byte[] getPlaintext() { return plaintext; }
    public byte[] getChallenge() { return challenge; }
    public byte[] getCertificate() { return certificate; }
    public byte[] getIccAutToken() { return iccAutToken; }
    public byte[] getRndIfdAut() { return rndIfdAut; }
    public byte[] getCertificateReference() { return certificateReference; }
    public byte[] getKeydata() { return keydata; }
    public byte[][] getSecuredKeyData() { return securedKeyData; }
    public byte[] getDisplayMessage() { return displayMessage; }
    public byte[] getNotepad() { return notepad; }
}
