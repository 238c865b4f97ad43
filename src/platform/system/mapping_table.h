// The mappings of the shared block that this process holds, for the system
// layers: each mapped block and what the layer needs to let go of it.
//
// A table lives in static storage with no destructor and no heap, so an
// unload takes it along and a process exit destroys nothing that a late
// unmap could still reach. The block is mapped once per load of the library,
// so a few slots are enough.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>

namespace td::platform {

template <typename Backing>
class MappingTable {
    static_assert(std::is_trivially_copyable_v<Backing> && std::is_trivially_destructible_v<Backing>);

  public:
    // False when every slot is taken.
    bool Add(void* block, const Backing& backing) {
        Guard guard(busy_);
        for (Slot& slot : slots_) {
            if (slot.block != nullptr) continue;
            slot = {block, backing};
            return true;
        }
        return false;
    }

    // Takes the slot of `block` out of the table; nullopt when it has none.
    std::optional<Backing> Take(void* block) {
        Guard guard(busy_);
        for (Slot& slot : slots_) {
            if (slot.block != block || block == nullptr) continue;
            slot.block = nullptr;
            return slot.backing;
        }
        return std::nullopt;
    }

    // Around fork: the table is held while the process forks, so the child
    // never starts with it held by a thread it does not have; the child then
    // adjusts what it inherited.
    void HoldForFork() { Acquire(busy_); }
    void ReleaseAfterFork() { busy_.clear(std::memory_order_release); }
    template <typename Change>
    void ChangeHeldEntries(Change change) {
        for (Slot& slot : slots_) {
            if (slot.block != nullptr) change(slot.backing);
        }
    }

  private:
    static void Acquire(std::atomic_flag& flag) {
        while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }

    struct Slot {
        void* block;
        Backing backing;
    };
    // Held for a few instructions only; a spin lock needs no construction
    // and no destruction.
    class Guard {
      public:
        explicit Guard(std::atomic_flag& flag) : flag_(flag) { Acquire(flag_); }
        ~Guard() { flag_.clear(std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        std::atomic_flag& flag_;
    };

    static constexpr size_t kSlots = 4;
    std::atomic_flag busy_;
    Slot slots_[kSlots] = {};
};

}  // namespace td::platform
