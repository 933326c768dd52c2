#pragma once
// The upstream connection an answer came on, while it may still carry another
// exchange. Whoever reads the answer decides: keep() hands the connection back
// to its event loop's pool once the answer is known to be the one asked for;
// dropped without that call, the connection is closed.
#include <memory>

namespace vesk::proxy {

class KeptConnection {
  public:
    // What the connector puts behind the handle: keep() gives the connection
    // back; destroying it without keep() closes it.
    struct Slot {
        virtual ~Slot() = default;
        virtual void keep() = 0;
    };

    KeptConnection() = default;
    explicit KeptConnection(std::unique_ptr<Slot> slot) noexcept : slot_(std::move(slot)) {}

    // True while a connection is held.
    explicit operator bool() const noexcept { return slot_ != nullptr; }

    void keep() {
        if (auto slot = std::move(slot_))
            slot->keep();
    }

  private:
    std::unique_ptr<Slot> slot_;
};

}  // namespace vesk::proxy
