// Every local process may send a COM server any bytes on its connection: the server's session
// serves one such request (after a proper creation of a test object, whose id replaces the input's
// object id so that calls reach the object's parameters), IDispatch's frames (names, Invoke with
// its VARIANTs) included.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/com/call_message.h"
#include "platform/com/com_protocol.h"
#include "platform/com/server_session.h"
#include "testing/com_test_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::com;
    static const bool registered = [] {
        testing_support::RegisterTestInterfaces();
        return true;
    }();
    (void)registered;
    IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
    {
        ServerSession session(1, CallerCredentials{1, 1}, true, factory);
        WireWriter create;
        create.PutU32(static_cast<std::uint32_t>(ChannelOp::CreateInstance)).PutGuid(testing_support::IID_ITestObj);
        std::vector<platform::UniqueFd> fds;
        platform::UniqueFd added;
        const auto answer = session.Serve(create.Bytes().data(), create.Bytes().size(), fds, added);
        WireReader created(answer.data(), answer.size());
        created.GetU32();
        const std::uint64_t ipid = created.GetU64();

        std::vector<std::uint8_t> request(data, data + size);
        if (request.size() >= 12) std::memcpy(request.data() + 4, &ipid, sizeof ipid);
        // Sleep's time comes from the input: keep it short.
        if (request.size() >= 20 && request[0] == static_cast<std::uint8_t>(ChannelOp::Call) && request[12] == 7 + 4)
            std::memset(request.data() + 16, 0, 4);
        // ... and Sleep called by name is not called at all.
        if (request.size() >= 20 && request[0] == static_cast<std::uint8_t>(ChannelOp::Call) &&
            request[12] == kSlotInvoke && request[16] == 5)
            request[16] = 0x55;
        const auto reply = session.Serve(request.data(), request.size(), fds, added);
        if (reply.size() < 4) __builtin_trap();
    }
    factory->Release();
    if (testing_support::LiveTestObjects() != 0) __builtin_trap();  // the session released what it held
    return 0;
}
