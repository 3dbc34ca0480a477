#pragma once
// One budget for the large values the service holds at once, all requests together (the request
// bodies and heads, the image files read for OCR, the replies being written): a value is admitted
// only while what is held stays within it. It also tells when a large value was let go, so that
// the memory can be given back once the service is quiet. Only touched from the one I/O
// thread.

#include <chrono>
#include <cstdint>
#include <utility>

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Bytes held for one value, given back when it goes.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Reservation() { release(); }

        // Holds `bytes` in all (more or fewer than now); false, holding what it held, when more
        // would pass the budget.
        bool resize(std::uint64_t bytes) {
            if (!budget_ || bytes == bytes_) return true;
            if (bytes > bytes_ && bytes - bytes_ > budget_->limit_ - budget_->used_) return false;
            budget_->used_ = budget_->used_ - bytes_ + bytes;
            if (bytes + large <= bytes_) budget_->large_let_go_ = true;
            budget_->changed_ = Clock::now();
            bytes_ = bytes;
            return true;
        }
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
        void release() {
            if (budget_ && bytes_ > 0) {
                budget_->used_ -= bytes_;
                if (bytes_ >= large) budget_->large_let_go_ = true;
                budget_->changed_ = Clock::now();
            }
            budget_ = nullptr;
            bytes_ = 0;
        }
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // An empty reservation of this budget, to be resized as a value is declared or grows.
    Reservation reserve() { return Reservation(this); }

    std::uint64_t used() const { return used_; }
    std::uint64_t limit() const { return limit_; }

    using Clock = std::chrono::steady_clock;
    // A value this large is worth giving its memory back for.
    static constexpr std::uint64_t large = 1u << 20;
    // Whether a large value was let go since the last give_back_due() that said so, and nothing
    // has been held or let go for `quiet` since (what is still held, a reply a client reads
    // slowly say, stays); true once for each such time.
    bool give_back_due(Clock::duration quiet) {
        if (!large_let_go_ || Clock::now() - changed_ < quiet) return false;
        large_let_go_ = false;
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool large_let_go_ = false;
    Clock::time_point changed_{};
};
