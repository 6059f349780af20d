// The event loop on the recording fake, for the shell's unit tests: a ShellState over a
// FakeBackend, handed events one by one as the loop would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "shell/fake/fake_backend.h"
#include "shell/shell.h"

namespace kiv::shell {

struct ShellHarness {
    FakeBackend fake;
    ShellState s;
    explicit ShellHarness(ShellOptions o = base_options())
        : s(make_shell_state(std::move(o), fake)) {}
    static ShellOptions base_options() {
        ShellOptions o;
        o.base_url = "http://127.0.0.1:4000/?t=tok";
        o.target = "/home/me";
        return o;
    }
    // Handles every queued event, as the loop would.
    void drain() {
        ControlFlow flow;
        while (!fake.queue.empty()) {
            ShellEvent e = std::move(fake.queue.front());
            fake.queue.pop_front();
            handle_event(s, LoopEvent{std::move(e)}, flow);
        }
    }
    void post(ShellEvent e) {
        ControlFlow flow;
        handle_event(s, LoopEvent{std::move(e)}, flow);
    }
    void native(NativeEvent e) {
        ControlFlow flow;
        handle_event(s, LoopEvent{std::move(e)}, flow);
    }
    WindowId build(const std::string& path = "/home/me/a.txt",
                   std::optional<WindowFrame> frame = std::nullopt) {
        auto id = build_window(s, path, false, frame);
        EXPECT_TRUE(id.has_value());
        return *id;
    }
    // The page of `id` finished loading.
    void load(WindowId id) {
        fake.windows.at(id).loaded = true;
        post(PageLoadedEvent{id});
    }
};

}  // namespace kiv::shell
