// Methods of a reply's socket shadowed for a while: an entry in the
// socket's own __dict__ over the method, a C function that calls the method
// as it was, taken out again when the shadow ends. The fetch's deadline
// bounds the reads so, and a kept connection watches its traffic so.
#ifndef CORVANTA_SOCKET_SHADOW_HPP
#define CORVANTA_SOCKET_SHADOW_HPP

#include "spider.hpp"

#include <array>

namespace corvanta {

// After a failed look-up: true, the exception cleared, when it was an
// AttributeError (what the object lacks is not there to use); false, the
// exception kept, for any other (running out of memory, say).
bool lacked();

// The socket under a streamed reply; null with no exception where a step
// of the path to it is missing (another transport), with one on any other
// failure.
Ref reply_socket(Handle resp);

// While it lives, methods of one socket are shadowed in its __dict__; when
// it ends the entry that was there before comes back (or none), whatever is
// pending, unless the socket has replaced the shadow itself since (2.7 does
// when its file closes it).
class SocketShadows {
public:
    SocketShadows() = default;
    SocketShadows(const SocketShadows &) = delete;
    SocketShadows &operator=(const SocketShadows &) = delete;
    ~SocketShadows();

    // Takes sock's own __dict__; false with an exception on failure. A
    // socket without one (a plain socket on 3, a 2.7 socket object keeping
    // its methods in slots) takes no shadow: shadow() then does nothing.
    bool open(Handle sock);

    // sock.__dict__[name] = def over the state (sock, sock.<name>, kept):
    // the C function's self, which it reads with PyTuple_GET_ITEM. A method
    // the socket lacks is left out; false with an exception on failure. def
    // is static, and at most `capacity` shadows are put.
    bool shadow(const Name &name, PyMethodDef &def, Handle kept);

    static constexpr std::size_t capacity = 3;

private:
    struct Shadow {
        const Name *name = nullptr;
        Ref prior;    // the __dict__ entry it replaced, if any
        Ref bounded;  // the shadow itself
    };
    bool restore(Shadow &shadow);

    Ref sock_, dict_;
    std::array<Shadow, capacity> shadows_;
    std::size_t count_ = 0;
};

}  // namespace corvanta

#endif
