#pragma once
// The application core as the window shell sees it: start-up of the state and
// logging, and one entry point for every named command of the page.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_app_lib/app_handle.hpp"

namespace qv_app_lib {

// A command's answer: the JSON result, or the error text the page receives.
using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandReply = std::function<void(CommandResult)>;

class App {
public:
    virtual ~App() = default;

    // Runs the command `cmd` with its arguments (a JSON object with camelCase
    // keys). `reply` is called exactly once, possibly from another thread and
    // possibly before invoke returns. A body that can block never runs on the
    // calling thread; invoke itself returns promptly.
    virtual void invoke(std::string cmd, nlohmann::json args, CommandReply reply) = 0;
};

// Start-up: builds the application state and installs the logging pipeline.
// `handle` must outlive the returned App.
std::unique_ptr<App> start_app(AppHandle& handle);

}  // namespace qv_app_lib
