#pragma once

#include <any>

#include "base/atfork_handler.hpp"

namespace morvenic_api_py {

// The one object the module keeps for its life. Constructing it brings up
// the process services and the Python logging bridge and switches the
// live-future registry on; as a fork handler it takes the services down
// before a fork and up again in the parent, and in a child once the
// interpreter has finished its own after-fork work there (a child that
// only execs starts no thread); destroying it cancels every Python future
// that is still alive.
class morvenic_api_py final : public base::atfork_handler {
public:
    morvenic_api_py();
    ~morvenic_api_py() override;
    morvenic_api_py(const morvenic_api_py&) = delete;
    morvenic_api_py& operator=(const morvenic_api_py&) = delete;

    std::any prepare() override;
    void parent(std::any state) override;
    void child(std::any state) override;

private:
    void prepare_fork();
    void after_fork();
};

// The body of `__prepare_atfork()`: what Python may run itself before it
// forks (with the interpreter lock released): the registry off, telemetry
// off, the process services stopped.
void prepare_atfork_callback();

} // namespace morvenic_api_py
