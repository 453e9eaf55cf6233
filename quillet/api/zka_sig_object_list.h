// ZkaSigObjectList: every signature-application object of the process in the order of creation. It owns
// them; only OPEN adds and only the unload removes. It has a lock of its own, so that a wait or cancel
// that runs beside the other exports never walks a list being appended to.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class C_ZKASIG;

class ZkaSigObjectList {
public:
    static ZkaSigObjectList& Instance();

    void Append(std::unique_ptr<C_ZKASIG> object);
    // The first (or last) object the predicate accepts, or null.
    C_ZKASIG* First(const std::function<bool(const C_ZKASIG&)>& accept);
    C_ZKASIG* Last(const std::function<bool(const C_ZKASIG&)>& accept);
    // The objects in order, for a walk that looks at all of them.
    std::vector<C_ZKASIG*> Objects();
    // Empties the list and hands its objects over.
    std::list<std::unique_ptr<C_ZKASIG>> TakeAll();

private:
    std::mutex m_mutex;
    std::list<std::unique_ptr<C_ZKASIG>> m_objects;
};
