// For the tests: JZkaSig as an older archive had it, without most setters, so that the bridge meets a
// class lacking the setter it calls.
package zkasig;

public class JZkaSig {
    static {
        System.loadLibrary("quillet");
    }

    private byte[] errorCode = new byte[0];

    public native int getChallenge(int cardHandle);
    public native int alive(int cardHandle);

    public void setErrorCode(byte[] value) { errorCode = value; }
    public byte[] getErrorCode() { return errorCode; }
}
