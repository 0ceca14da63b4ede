// Who may reach the device through the server: the one token, carried by
// the cookie that the link with ?token= sets or by a Bearer header, and the
// addresses that guessed wrong too often.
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

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);
// The value of "?token=" in a request target; empty when absent.
std::string tokenInQuery(std::string_view target);

// Whether a WebSocket's Origin is the page's own (the Host it asked) or
// the one a reverse proxy presents (`extra`, may be empty). A request with
// no Origin comes from no browser page, and passes.
bool originAllowed(std::string_view origin, std::string_view host, bool tls, std::string_view extra);

class Access {
public:
    Access(std::string token, unsigned short port, bool tls);

    const std::string &token() const { return token_; }
    // "zenta_token_<port>": cookies do not tell ports apart.
    const std::string &cookieName() const { return cookie_; }
    // The Set-Cookie value for the link's token.
    std::string setCookie() const;

    enum class Verdict { Allowed, Missing, Wrong, Throttled };
    // Whether a request with these headers is let in; a wrong token counts
    // against `address`.
    Verdict check(std::string_view cookieHeader, std::string_view authorization, const std::string &address,
                  Clock::time_point now);
    // The same for a token given in the link.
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
    std::string cookie_;
    bool tls_;
    std::map<std::string, Failures> failures_;
};

}  // namespace zenta::serve
