// Local COM as programs call it: apartments (every one acts as the multithreaded apartment), the
// server's security, its class objects, and CoCreateInstance of a local server. The system host
// keeps the class table and starts servers (a service through its service control manager, else
// the LocalServer32 program with "-Embedding"); a client and a server talk over a connection of
// their own, one message each way per call. Not in-process servers, not remote machines.
#pragma once

#include "platform/base/security.h"
#include "platform/com/bstr.h"
#include "platform/com/com_types.h"
#include "platform/com/interface_table.h"

// S_OK for the thread's first initialisation, S_FALSE for a further one. Each success is matched
// by one CoUninitialize; when the process's last one goes, its class objects are revoked and its
// clients disconnected.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

// Who may call this process's objects: with a descriptor, the users its DACL grants
// COM_RIGHTS_EXECUTE ("S-1-1-0", "S-1-5-4" and "S-1-5-11" stand for every local user,
// "S-1-22-1-<uid>" for one user, "S-1-5-18" for root); without one, every local user. Once per
// process, before the first class object is registered (RPC_E_TOO_LATE after that).
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities,
                             void* pReserved3);

// Makes a class object known to the host for CLSCTX_LOCAL_SERVER clients; `lpdwRegister` gets the
// cookie CoRevokeClassObject takes. REGCLS_SINGLEUSE serves one client, REGCLS_MULTIPLEUSE any.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister);
// No new client reaches the class object after this; objects already made live on.
HRESULT CoRevokeClassObject(DWORD dwRegister);
// No new client gets an object of this process from now on: a server that ends once its last
// object goes calls it when its count reaches 0, then ends only if the count is still 0 (a client
// that got an object meanwhile keeps it going). Returns once the creations under way are done and
// the host no longer hands clients to this process; a client refused meanwhile is activated anew
// (by CoCreateInstance, against another server). The class objects stay registered here until
// revoked. Not from inside a class object's CreateInstance.
HRESULT CoSuspendClassObjects();

// A proxy for a new object of a local server's class. REGDB_E_CLASSNOTREG for a class nobody has
// registered; CO_E_SERVER_EXEC_FAILURE when its server could not be started or did not register
// the class within the bound; HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) over the user's limits.
// A server that is ending (it refuses the client: CO_E_SERVER_STOPPING, or its connection breaks
// before the object is made) is not an answer: the activation is made again, a few times at most.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

namespace platform::com {

// Inside a method of this process's objects: the calling process and user as the system host knew
// the client's connection. E_UNEXPECTED outside a call.
HRESULT CoGetCallerCredentials(DWORD* processId, DWORD* userId);

}  // namespace platform::com
