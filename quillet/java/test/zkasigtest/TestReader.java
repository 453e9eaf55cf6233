// For the tests: the hand on the pass-through test reader from Java, through its control device, in the
// test-only library zkasig_test_reader (a test program hosting the VM has it built in). Never part of
// zkasig.jar.
package zkasigtest;

public final class TestReader {
    static {
        System.loadLibrary("zkasig_test_reader");
    }

    private TestReader() {}

    // The reader's control device (its smart-card interface path) for the calls below.
    public static native void use(String devicePath);
    // Types keys on the reader's PIN pad ('0'-'9', 'o' OK, 'c' cancel); a Win32 error.
    public static native int keys(String keys);
    // Whether an entry on the PIN pad waits for keys.
    public static native boolean entryPending();
    // Takes the card out; a Win32 error.
    public static native int remove();
}
