// For the Java test programs: named checks counted as passed or failed, each failure printed with what
// was expected, and the closing line "N passed, N failed".
package zkasigtest;

public final class Check {
    private int passed;
    private int failed;

    public void that(String name, boolean condition, String detail) {
        if (condition) {
            ++passed;
        } else {
            ++failed;
            System.out.println("FAILED: " + name + (detail.isEmpty() ? "" : ": " + detail));
        }
    }

    public void that(String name, boolean condition) { that(name, condition, ""); }

    public void equal(String name, Object expected, Object actual) {
        that(name, expected.equals(actual), "expected <" + expected + ">, got <" + actual + ">");
    }

    // The closing line; the program's exit code (1 when anything failed).
    public int report() {
        System.out.println(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    public static String hex(byte[] bytes) {
        if (bytes == null) return "null";
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) {
            if (text.length() > 0) text.append(' ');
            text.append(String.format("%02X", b & 0xFF));
        }
        return text.toString();
    }
}
