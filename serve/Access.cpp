/*
 * Guards the service with one bearer token and a per-address limit on wrong guesses. tokenFromFile
 * reads a token of 32 lower-case hex digits from a regular file owned by this user and closed to
 * group and others, or, when no file exists, makes one from getrandom and writes it 0600 through a
 * temporary file and a rename. check takes the token from an Authorization header, and checkToken
 * compares it in fixed time; wrong guesses are counted per address in failures_, which is capped
 * at kFailureTableCap entries, and an address that reaches kFailuresAllowed is turned away until
 * kThrottle has passed. originAllowed accepts a request's Origin only when it is absent, equals
 * one configured extra origin, or names this server's own scheme and host.
 */
#include "Access.h"

#include "zenta/lang/regularfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zenta::serve {

namespace {

// 16 random bytes, two hex digits each.
constexpr std::size_t kTokenHex = 32;

std::string errnoText(int e) { return std::strerror(e); }

std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "a/b/tok" gives "a/b", "/tok" gives "/" and "tok" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The token file is written whole beside its place and renamed there, as
// every replaced file is; unlike a document it is made 0600 from its first
// byte, so the token is never readable by others, not even for a moment.
std::string writeSecret(const std::string &path, const std::string &bytes)
{
    // The process id keeps temporary names apart; O_EXCL fails if the name exists and O_NOFOLLOW
    // refuses a symbolic link there.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return "cannot create " + temp + ": " + errnoText(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes ends the loop, so a stuck write cannot spin.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A short write reports errno, or ENOSPC when errno is 0.
    const int error = done < bytes.size() ? (errno ? errno : ENOSPC) : 0;
    // fchmod makes the mode exactly 0600 whatever the umask took off, and fsync puts the bytes on
    // disk before the rename makes them the token file.
    const bool synced = done == bytes.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    // Taken before close can change errno.
    const int syncError = errno;
    if (::close(fd) != 0 || !synced) {
        ::unlink(temp.c_str());
        return "cannot write " + temp + ": " + errnoText(error ? error : syncError);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return "cannot rename " + temp + " to " + path + ": " + errnoText(e);
    }
    // Syncing the folder makes the rename itself last; a folder that cannot be opened is not
    // reported.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Returns an empty string when getrandom fails for any reason but EINTR, or gives no bytes;
// callers take empty as failure.
std::string newToken()
{
    unsigned char bits[16];
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bits) {
        // High nibble first: byte 0xa7 becomes "a7".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool tokenForm(std::string_view text)
{
    // Only lower case passes, so a token written in capitals is refused.
    if (text.size() != kTokenHex)
        return false;
    for (char c : text)
        if (!hexDigit(c))
            return false;
    return true;
}

std::string tokenFromFile(const std::string &path, std::string &error)
{
    error.clear();
    struct stat st {};
    // lstat does not follow a symbolic link, so one at the path counts as not a regular file.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = "the token file " + path + " is not a regular file";
            return {};
        }
        if (st.st_uid != ::geteuid()) {
            error = "the token file " + path + " belongs to another user";
            return {};
        }
        // Any group or other bit refuses the file: mode 0644 gives the message "(mode 0644)".
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            error = "the token file " + path + " may be read by others (mode " + mode + "); make it 0600";
            return {};
        }
        const lang::FileRead f = lang::readRegularFile(path, 256, false);
        if (f.status != lang::FileStatus::Ok) {
            error = "the token file " + path + " cannot be read" + (f.error ? ": " + errnoText(f.error) : "");
            return {};
        }
        std::string_view text = f.bytes;
        // Trailing line ends are dropped, so "token\n" and "token\r\n" both pass; spaces are not
        // dropped.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        if (!tokenForm(text)) {
            error = "the token file " + path + " holds no token (32 lower-case hex digits)";
            return {};
        }
        return std::string(text);
    }
    // Only a missing file leads to a new token; any other failure, such as no permission, is
    // reported.
    if (errno != ENOENT) {
        error = "the token file " + path + " cannot be read: " + errnoText(errno);
        return {};
    }
    std::string token = newToken();
    if (token.empty()) {
        error = "no random bits for a token";
        return {};
    }
    // The newline written here is the one the read above strips.
    if (const std::string why = writeSecret(path, token + "\n"); !why.empty()) {
        error = why;
        return {};
    }
    return token;
}

bool originAllowed(std::string_view origin, std::string_view host, bool tls, std::string_view extra)
{
    // A request without an Origin header is allowed.
    if (origin.empty())
        return true;
    while (!extra.empty() && extra.back() == '/')
        extra.remove_suffix(1);
    if (!extra.empty() && origin == extra)
        return true;
    if (host.empty())
        return false;
    const std::string own = std::string(tls ? "https://" : "http://") + std::string(host);
    return origin == own;
}

Access::Access(std::string token) : token_(std::move(token)) {}

bool Access::matches(std::string_view candidate) const
{
    // Every byte is compared whatever the first difference, so the time
    // taken tells nothing of how much of a guess was right.
    unsigned char diff = candidate.size() == token_.size() ? 0 : 1;
    // A length mismatch already sets diff, yet the loop still runs over the whole token, reading 0
    // for bytes the candidate lacks.
    for (std::size_t i = 0; i < token_.size(); ++i)
        diff |= static_cast<unsigned char>(token_[i] ^ (i < candidate.size() ? candidate[i] : 0));
    // An empty token never matches.
    return diff == 0 && !token_.empty();
}

bool Access::throttled(const std::string &address, Clock::time_point now)
{
    const auto it = failures_.find(address);
    return it != failures_.end() && now < it->second.blockedUntil;
}

Access::Verdict Access::failed(const std::string &address, Clock::time_point now)
{
    auto it = failures_.find(address);
    if (it == failures_.end()) {
        // A new address with the table full evicts the entry whose last guess is oldest.
        if (failures_.size() >= kFailureTableCap) {
            auto quietest = failures_.begin();
            for (auto i = failures_.begin(); i != failures_.end(); ++i)
                if (i->second.last < quietest->second.last)
                    quietest = i;
            failures_.erase(quietest);
        }
        it = failures_.emplace(address, Failures{}).first;
    }
    Failures &f = it->second;
    // A throttle that ran out starts the count anew, and so do guesses long
    // past: a mistyped link a day ago and one today are no attack.
    if ((f.count >= kFailuresAllowed && now >= f.blockedUntil) || now - f.last >= kFailureMemory)
        f.count = 0;
    f.last = now;
    // The kFailuresAllowed-th counted guess sets the block; this guess still gets Wrong and the
    // following ones get Throttled.
    if (++f.count >= kFailuresAllowed)
        f.blockedUntil = now + kThrottle;
    return Verdict::Wrong;
}

Access::Verdict Access::checkToken(std::string_view candidate, const std::string &address, Clock::time_point now)
{
    if (candidate.empty())
        return Verdict::Missing;
    // A correct token is allowed even while its address is throttled.
    if (matches(candidate))
        return Verdict::Allowed;
    // A guess while the address is turned away is not counted again: the
    // throttle runs out on time however fast the guesses come.
    if (throttled(address, now))
        return Verdict::Throttled;
    return failed(address, now);
}

Access::Verdict Access::check(std::string_view authorization, const std::string &address, Clock::time_point now)
{
    std::string candidate;
    // The scheme's name is not case-sensitive: proxies and clients spell it as they like.
    const std::string_view scheme = authorization.substr(0, 7);
    // "Bearer abc" and "bearer\tabc" pass, since a | 0x20 lowers each capital letter; "Basic abc"
    // or a header without the scheme leaves the candidate empty, which checkToken answers with
    // Missing.
    if (scheme.size() == 7 && (scheme.back() == ' ' || scheme.back() == '\t') &&
        std::equal(scheme.begin(), scheme.end() - 1, "bearer",
                   [](char a, char b) { return (a | 0x20) == b; }))
        candidate = std::string(trimmed(authorization.substr(7)));
    return checkToken(candidate, address, now);
}

}  // namespace zenta::serve
