// Who may reach the device through the server: the one token, carried by a
// Bearer header (or a WebSocket's first message), and the addresses that
// guessed wrong too often. No cookie carries it: cookies do not tell the
// ports of a host apart, so another server on the same host would get it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zenta::serve {

using Clock = std::chrono::steady_clock;

// Wrong tokens an address may send before it is turned away, and for how long.
inline constexpr int kFailuresAllowed = 5;
inline constexpr auto kThrottle = std::chrono::seconds(10);
// Wrong tokens further apart than this are not counted together.
inline constexpr auto kFailureMemory = std::chrono::minutes(10);
// How many addresses the failure table remembers: a flood of addresses
// pushes out the quietest, never the memory's bound.
inline constexpr std::size_t kFailureTableCap = 4096;

// A new token: 128 random bits from the kernel, as 32 lower-case hex digits;
// empty when the kernel gives none.
std::string newToken();
// Whether `text` has a token's form (32 lower-case hex digits).
bool tokenForm(std::string_view text);

// The token of `path`: read when the file exists (a regular file of ours with
// no permissions beyond 0600, holding a token), else made and written there
// whole with mode 0600. On failure the token is empty and `error` says why.
std::string tokenFromFile(const std::string &path, std::string &error);


// Whether a WebSocket's Origin is the page's own (the Host it asked) or
// the one a reverse proxy presents (`extra`, may be empty). A request with
// no Origin comes from no browser page, and passes.
bool originAllowed(std::string_view origin, std::string_view host, bool tls, std::string_view extra);

class Access {
public:
    explicit Access(std::string token);

    const std::string &token() const { return token_; }

    enum class Verdict { Allowed, Missing, Wrong, Throttled };
    // Whether a request with this Authorization header is let in. The right
    // token always is, whatever its address did: only wrong tokens are
    // counted against `address`, and only they are turned away while it is
    // throttled (behind a proxy every client shares one address).
    Verdict check(std::string_view authorization, const std::string &address, Clock::time_point now);
    // The same for a token given bare (a WebSocket's auth message).
    Verdict checkToken(std::string_view candidate, const std::string &address, Clock::time_point now);
    bool throttled(const std::string &address, Clock::time_point now);

    std::size_t remembered() const { return failures_.size(); }

private:
    bool matches(std::string_view candidate) const;
    Verdict failed(const std::string &address, Clock::time_point now);

    struct Failures {
        int count = 0;
        Clock::time_point last{};
        Clock::time_point blockedUntil{};
    };
    std::string token_;
    std::map<std::string, Failures> failures_;
};

}  // namespace zenta::serve
