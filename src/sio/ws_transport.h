#pragma once

// The secure WebSocket under the client: one connection at a time, driven
// from the network thread only (except cut_now). Events of a connection that
// was replaced or abandoned are never reported.

#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace sio {
namespace detail {

class ws_transport {
public:
    class listener {
    public:
        virtual ~listener() = default;
        virtual void on_ws_open() = 0;
        // The attempt failed before the WebSocket opened.
        virtual void on_ws_fail(const std::string& why) = 0;
        // The open WebSocket closed; `code` is the close code this side ended
        // with (1000 after a normal close by the server).
        virtual void on_ws_close(int code, const std::string& why) = 0;
        virtual void on_ws_text(std::string& payload) = 0;
        virtual void on_ws_binary(std::string& payload) = 0;
    };

    // Largest WebSocket message accepted.
    static constexpr std::size_t max_message_size = 1 << 20;

    ws_transport(asio::io_context& io, listener& l);
    ~ws_transport();

    // Starts a new connection to wss://host:port/resource; the previous one,
    // if any, is abandoned. False with a reason when it could not start.
    bool connect(const std::string& host, const std::string& port, const std::string& resource, std::string& error);
    bool send_text(const std::string& payload);
    bool send_binary(const std::string& payload);
    // Closes the current connection with a close frame; its close is reported.
    void close(int code, const std::string& reason);
    // Closes the current connection without reporting anything more of it.
    void abandon(int code, const std::string& reason);
    // Any thread: ends the current TCP connection at once, without a close
    // frame, even while the network thread is busy elsewhere.
    void cut_now();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace detail
}  // namespace sio
