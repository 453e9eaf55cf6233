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
    // Takes the card out; a Win32 error.
    public static native int remove();
}
