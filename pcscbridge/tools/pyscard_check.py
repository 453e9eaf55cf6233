"""A PC/SC program of the Linux kind against a bridged suite reader, through pyscard and pcscd.

  pyscard_check.py exchange <reader>             connect, SELECT and READ BINARY, print the answers
  pyscard_check.py removal <reader> <kvsim> <n>   the card taken out and put back through the simulator
  pyscard_check.py taken <reader> <helper> <hold> a CT-API program takes the reader, then lets it go
  pyscard_check.py direct <reader>               power and protocol on a direct connection while
                                                 another connection holds the card

Each step prints one line; the exit code is 0 when every step went as expected.
"""
import os
import subprocess
import sys
import time

from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers
from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_DIRECT,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCARD_STATE_CHANGED, SCARD_CTL_CODE,
                             SCardConnect, SCardControl, SCardDisconnect, SCardEstablishContext,
                             SCardGetStatusChange, SCardReleaseContext)

SELECT = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02]
READ_BINARY = [0x00, 0xB0, 0x00, 0x00, 0x0A]
BOUND = 30.0


def hex_of(data):
    return " ".join("%02X" % b for b in data)


def find(name):
    for reader in readers():
        if str(reader).startswith(name):
            return reader
    raise SystemExit("no reader %r in %s" % (name, [str(r) for r in readers()]))


def exchange(connection, command):
    data, sw1, sw2 = connection.transmit(command, CardConnection.T1_protocol)
    return hex_of(data + [sw1, sw2])


def connect(reader):
    connection = reader.createConnection()
    connection.connect(CardConnection.T1_protocol)
    return connection


def wait_for_card(reader_name, present):
    """Waits (bounded) through SCardGetStatusChange until the reader has or lacks a card."""
    hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
    if hresult != SCARD_S_SUCCESS:
        return False
    try:
        states = [(reader_name, SCARD_STATE_UNAWARE)]
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            hresult, states = SCardGetStatusChange(context, 1000, states)
            state = states[0][1]
            if bool(state & SCARD_STATE_PRESENT) == present:
                return True
            states = [(reader_name, state & ~SCARD_STATE_CHANGED)]
        return False
    finally:
        SCardReleaseContext(context)


def run(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND).returncode


def main(argv):
    mode, name = argv[1], argv[2]
    reader = find(name)
    ok = True
    if mode == "exchange":
        connection = connect(reader)
        print("SELECT -> " + exchange(connection, SELECT))
        print("READ BINARY -> " + exchange(connection, READ_BINARY))
        connection.disconnect()
    elif mode == "removal":
        kvsim, number = argv[3], argv[4]
        connection = connect(reader)
        print("before: " + exchange(connection, SELECT))
        run([kvsim, "remove", number])
        gone = wait_for_card(str(reader), False)
        print("removed: " + ("seen" if gone else "not seen"))
        run([kvsim, "insert", number, "processor"])
        back = wait_for_card(str(reader), True)
        print("inserted: " + ("seen" if back else "not seen"))
        ok = gone and back
    elif mode == "taken":
        helper, hold = argv[3], argv[4]
        connection = connect(reader)
        print("before: " + exchange(connection, SELECT))
        open(hold + ".go", "w").write("go\n")
        holder = subprocess.Popen([helper, "hold", "52", hold], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + BOUND
        while not os.path.exists(hold + ".open") and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            answer = exchange(connection, SELECT)
            print("while taken: " + answer)
            ok = False
        except (CardConnectionException, NoCardException):
            print("while taken: failed")
        open(hold + ".release", "w").write("release\n")
        holder.wait(timeout=BOUND)
        deadline = time.monotonic() + BOUND * 2
        answer, last = None, ""
        while answer is None and time.monotonic() < deadline:
            # The old connection goes first: pyscard's disconnect unpowers the card, which would
            # count as a reset against a connection made before it.
            try:
                connection.disconnect()
            except CardConnectionException:
                pass
            try:
                connection = connect(reader)
                answer = exchange(connection, SELECT)
            except (CardConnectionException, NoCardException) as error:
                last = str(error)
                time.sleep(0.2)
        print("after: " + (answer or "never (%s)" % last))
        ok = ok and answer == "90 00"
    elif mode == "direct":
        holder = connect(reader)
        print("holder before: " + exchange(holder, SELECT))
        hresult, context = SCardEstablishContext(SCARD_SCOPE_USER)
        hresult, card, _ = SCardConnect(context, str(reader), SCARD_SHARE_DIRECT, 0)
        print("direct connect: 0x%08X" % (hresult & 0xFFFFFFFF))
        # The power and protocol requests in the form pcsc-lite gives them (its codes 1 and 12).
        for name, code, word in (("power", 1, [1, 0, 0, 0]), ("protocol", 12, [2, 0, 0, 0])):
            hresult, answer = SCardControl(card, SCARD_CTL_CODE(code), word)
            print("direct %s: 0x%08X %s" % (name, hresult & 0xFFFFFFFF, hex_of(answer)))
            ok = ok and hresult == SCARD_S_SUCCESS
        SCardDisconnect(card, SCARD_LEAVE_CARD)
        SCardReleaseContext(context)
        answer = exchange(holder, SELECT)
        print("holder after: " + answer)
        ok = ok and answer == "90 00"
    else:
        raise SystemExit("unknown mode " + mode)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
