/*
 * Keeps one process-wide list that owns its objects; new ones go to the tail, and each access
 * holds the list's own mutex. Searches hand out bare pointers, and ownership leaves the list only
 * through TakeAll.
 */
#include "quillet/api/zka_sig_object_list.h"

#include <utility>

#include "quillet/object/zka_sig.h"

ZkaSigObjectList& ZkaSigObjectList::Instance() {
    static ZkaSigObjectList list;
    return list;
}

void ZkaSigObjectList::Append(std::unique_ptr<C_ZKASIG> object) {
    std::lock_guard lock(m_mutex);
    m_objects.push_back(std::move(object));
}

// The predicate runs with the mutex held, and the mutex is not recursive, so it must not call back
// into the list.
C_ZKASIG* ZkaSigObjectList::First(const std::function<bool(const C_ZKASIG&)>& accept) {
    std::lock_guard lock(m_mutex);
    for (auto& object : m_objects)
        if (object && accept(*object)) return object.get();
    return nullptr;
}

C_ZKASIG* ZkaSigObjectList::Last(const std::function<bool(const C_ZKASIG&)>& accept) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
        if (*it && accept(**it)) return it->get();
    return nullptr;
}

std::vector<C_ZKASIG*> ZkaSigObjectList::Objects() {
    std::lock_guard lock(m_mutex);
    std::vector<C_ZKASIG*> objects;
    for (auto& object : m_objects) objects.push_back(object.get());
    return objects;
}

std::list<std::unique_ptr<C_ZKASIG>> ZkaSigObjectList::TakeAll() {
    std::lock_guard lock(m_mutex);
    // The swap leaves m_objects empty at once, so the objects are destroyed where the caller drops
    // them, after the lock is gone.
    return std::exchange(m_objects, {});
}
