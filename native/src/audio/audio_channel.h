// audio_channel.h: the command channel, an unbounded first-in first-out queue
// with one sending end and one receiving end. Sending never blocks; receiving
// blocks until a message arrives or the sending end is gone. Either end may
// live on any thread; each end is used by one thread at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "audio_handle.h"
#include "common/result.h"

namespace kmr::audio {

inline constexpr const char* kClosedChannel = "sending on a closed channel";

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    // guarded by `mutex`
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

// A send that failed because the receiving end is gone: the message is
// handed back.
template <typename T>
struct SendError {
    T message;
};

template <typename T>
using SendResult = Expected<std::monostate, SendError<T>>;

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    ~Sender() {
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->arrived.notify_one();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    SendResult<T> send(T message) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendError<T>{std::move(message)};
            state_->queue.push_back(std::move(message));
        }
        state_->arrived.notify_one();
        return ok();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    ~Receiver() {
        if (!state_) return;  // moved from
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Blocks for the next message; nullopt once the sender is gone and the
    // queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        if (state_->queue.empty()) return std::nullopt;
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // Whether a queued message satisfies `pred`; never blocks for long.
    template <typename Pred>
    bool any_waiting(Pred pred) const {
        return count_waiting(pred) > 0;
    }

    // How many queued messages satisfy `pred`; never blocks for long.
    template <typename Pred>
    std::size_t count_waiting(Pred pred) const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::count_if(state_->queue.begin(), state_->queue.end(), pred));
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The channel of AudioCommand, as AudioHandle names it.
class CommandSender final : public Sender<AudioCommand> {
public:
    using Sender::Sender;
};
using CommandReceiver = Receiver<AudioCommand>;

inline std::pair<std::unique_ptr<CommandSender>, CommandReceiver> make_command_channel() {
    auto state = std::make_shared<detail::ChannelState<AudioCommand>>();
    return {std::make_unique<CommandSender>(state), CommandReceiver(state)};
}

}  // namespace kmr::audio
