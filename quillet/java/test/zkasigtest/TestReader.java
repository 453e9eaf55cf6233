// For the tests: the hand on the pass-through test reader from Java (keys typed on its PIN pad, the card
// taken out), as native methods that the test program hosting the VM registers. Never part of zkasig.jar.
package zkasigtest;

public final class TestReader {
    private TestReader() {}

    // Types keys on the reader's PIN pad ('0'-'9', 'o' OK, 'c' cancel); a Win32 error.
    public static native int keys(String keys);
    // Whether an entry on the PIN pad waits for keys.
    public static native boolean entryPending();
    // Takes the card out; a Win32 error.
    public static native int remove();
}
