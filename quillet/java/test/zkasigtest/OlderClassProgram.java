// For the bridge's Java test: run with an older JZkaSig that lacks setChallenge first on the class path.
// The bridge's call of the missing setter is a NoSuchMethodError in Java, and the JVM goes on.
package zkasigtest;

import zkasig.JZkaSig;

public final class OlderClassProgram {
    public static void main(String[] args) {
        Check check = new Check();
        JZkaSig zka = new JZkaSig();
        Throwable thrown = null;
        try {
            zka.getChallenge(4711);
        } catch (Throwable t) {
            thrown = t;
        }
        check.that("missing setter", thrown instanceof NoSuchMethodError, String.valueOf(thrown));
        check.that("names the setter", thrown != null && String.valueOf(thrown.getMessage()).contains("setChallenge"),
                   String.valueOf(thrown));
        check.equal("the next call", 3, zka.alive(4711));
        check.equal("its error code", "00 06", Check.hex(zka.getErrorCode()));
        System.exit(check.report());
    }
}
