// shared_audio.h: the lock-wrapped audio controller, the application's one
// shared object. Command handlers on the main thread take the lock only for
// the time one message is posted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "audio_control.h"
#include "common/result.h"

namespace kmr::shell {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

class SharedAudio {
public:
    using Operation = std::function<Status(AudioControl&)>;

    explicit SharedAudio(std::unique_ptr<AudioControl> audio);
    SharedAudio(const SharedAudio&) = delete;
    SharedAudio& operator=(const SharedAudio&) = delete;

    // Runs `op` on the controller under the lock and returns its result.
    // Once an exception has escaped an earlier `op` while the lock was held,
    // the lock is poisoned: `op` is not run and the call fails with
    // poisoned_lock_text. The exception itself propagates to the caller.
    Status with_lock(const Operation& op);

private:
    std::mutex mutex_;
    // guarded by mutex_
    bool poisoned_ = false;
    std::unique_ptr<AudioControl> audio_;
};

}  // namespace kmr::shell
