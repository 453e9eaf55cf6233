// For the tests: a JZkaSig that writes down every setter call the bridge makes, in order, with what it
// got ("setErrorCode(00 06)"), and that throws from one named setter when told to.
package zkasigtest;

import java.util.ArrayList;
import java.util.List;

import zkasig.JZkaSig;

public class Recorder extends JZkaSig {
    private final List<String> calls = new ArrayList<>();
    private String throwIn = "";

    // The setter that throws an IllegalStateException from now on ("" for none).
    public void throwIn(String setter) { throwIn = setter; }

    // The calls since the last one, joined by "; ", and forgotten.
    public String takeCalls() {
        String text = String.join("; ", calls);
        calls.clear();
        return text;
    }

    private void record(String setter, String value) {
        calls.add(setter + "(" + value + ")");
        if (setter.equals(throwIn)) throw new IllegalStateException("thrown by " + setter);
    }

    @Override
    public void setErrorCode(byte[] value) {
        record("setErrorCode", Check.hex(value));
        super.setErrorCode(value);
    }

    @Override
    public void setCardReader(int value) {
        record("setCardReader", Integer.toString(value));
        super.setCardReader(value);
    }

    @Override
    public void setCard(int value) {
        record("setCard", Integer.toString(value));
        super.setCard(value);
    }

    @Override
    public void setReaderName(String value) {
        record("setReaderName", "\"" + value + "\"");
        super.setReaderName(value);
    }

    @Override
    public void setApiVersion(String value) {
        record("setApiVersion", "\"" + value + "\"");
        super.setApiVersion(value);
    }

    @Override
    public void setReaderVersion(String value) {
        record("setReaderVersion", "\"" + value + "\"");
        super.setReaderVersion(value);
    }

    @Override
    public void setVendorString(String value) {
        record("setVendorString", "\"" + value + "\"");
        super.setVendorString(value);
    }

    @Override
    public void setInfo(String value) {
        record("setInfo", "\"" + value + "\"");
        super.setInfo(value);
    }

    @Override
    public void setEfId(byte[] value) {
        record("setEfId", Check.hex(value));
        super.setEfId(value);
    }

    @Override
    public void setEfGdo(byte[] value) {
        record("setEfGdo", Check.hex(value));
        super.setEfGdo(value);
    }

    @Override
    public void setKeyFlag(int value) {
        record("setKeyFlag", Integer.toString(value));
        super.setKeyFlag(value);
    }

    @Override
    public void setAccountConnected(int value) {
        record("setAccountConnected", Integer.toString(value));
        super.setAccountConnected(value);
    }

    @Override
    public void setReaderEvent(long value) {
        record("setReaderEvent", Long.toString(value));
        super.setReaderEvent(value);
    }

    @Override
    public void setKeyInfo(byte[] value) {
        record("setKeyInfo", Check.hex(value));
        super.setKeyInfo(value);
    }

    @Override
    public void setProtData(byte[] value) {
        record("setProtData", Check.hex(value));
        super.setProtData(value);
    }

    @Override
    public void setKeyUsageCounter(long value) {
        record("setKeyUsageCounter", Long.toString(value));
        super.setKeyUsageCounter(value);
    }

    @Override
    public void setFbzSignaturePin(int value) {
        record("setFbzSignaturePin", Integer.toString(value));
        super.setFbzSignaturePin(value);
    }

    @Override
    public void setFbzCsaPassword(int value) {
        record("setFbzCsaPassword", Integer.toString(value));
        super.setFbzCsaPassword(value);
    }

    @Override
    public void setRndResetCSA(byte[] value) {
        record("setRndResetCSA", Check.hex(value));
        super.setRndResetCSA(value);
    }

    @Override
    public void setHash(byte[] value) {
        record("setHash", Check.hex(value));
        super.setHash(value);
    }

    @Override
    public void setSignature(byte[] value) {
        record("setSignature", Check.hex(value));
        super.setSignature(value);
    }

    @Override
    public void setPlaintext(byte[] value) {
        record("setPlaintext", Check.hex(value));
        super.setPlaintext(value);
    }

    @Override
    public void setChallenge(byte[] value) {
        record("setChallenge", Check.hex(value));
        super.setChallenge(value);
    }

    @Override
    public void setCertificate(byte[] value) {
        record("setCertificate", Check.hex(value));
        super.setCertificate(value);
    }

    @Override
    public void setIccAutToken(byte[] value) {
        record("setIccAutToken", Check.hex(value));
        super.setIccAutToken(value);
    }

    @Override
    public void setRndIfdAut(byte[] value) {
        record("setRndIfdAut", Check.hex(value));
        super.setRndIfdAut(value);
    }

    @Override
    public void setCertificateReference(byte[] value) {
        record("setCertificateReference", Check.hex(value));
        super.setCertificateReference(value);
    }

    @Override
    public void setKeydata(byte[] value) {
        record("setKeydata", Check.hex(value));
        super.setKeydata(value);
    }

    @Override
    public void setSecuredKeyData(byte[] value) {
        record("setSecuredKeyData", Check.hex(value));
        super.setSecuredKeyData(value);
    }

    @Override
    public void appendSecuredKeyData(byte[] value) {
        record("appendSecuredKeyData", Check.hex(value));
        super.appendSecuredKeyData(value);
    }

    @Override
    public void setDisplayMessage(byte[] value) {
        record("setDisplayMessage", Check.hex(value));
        super.setDisplayMessage(value);
    }

    @Override
    public void setNotepad(byte[] value) {
        record("setNotepad", Check.hex(value));
        super.setNotepad(value);
    }
}
