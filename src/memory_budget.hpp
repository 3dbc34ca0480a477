#pragma once
// One budget for the large values the service holds at once, all requests together (the request
// bodies, and the image files read for OCR): a value is admitted only while what is held stays
// within it. Only touched from the one I/O thread.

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
            if (!budget_) return true;
            if (bytes > bytes_ && bytes - bytes_ > budget_->limit_ - budget_->used_) return false;
            budget_->used_ = budget_->used_ - bytes_ + bytes;
            bytes_ = bytes;
            return true;
        }
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
        void release() {
            if (budget_) budget_->used_ -= bytes_;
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

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};
