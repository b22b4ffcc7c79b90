// Queue: the library's singly linked first-in-first-out queue of values (received data
// objects of a node, outgoing messages of the engine). Misuse on an empty queue is reported
// on standard error with the library's fixed messages.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "runtime/Log.h"

template <typename T>
class Queue {
    struct Node {
        T value;
        Node* next;
    };

public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() { clear(); }

    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void push(const T& value) { link(new Node{value, nullptr}); }
    void push(T&& value) { link(new Node{std::move(value), nullptr}); }

    // Puts a value back at the head (a message taken out for sending that stays first).
    void push_front(T&& value) {
        Node* node = new Node{std::move(value), head_};
        head_ = node;
        if (tail_ == nullptr) {
            tail_ = node;
        }
        ++count_;
    }

    // The head value. Reading an empty queue means the count and the links disagree, which
    // the library treats as fatal.
    T& front() {
        if (head_ == nullptr) {
            logError("Errore: la coda e' vuota. Impossibile visualizzare.\n");
            std::exit(1);
        }
        return head_->value;
    }

    void pop() {
        if (head_ == nullptr) {
            logError("Errore: la coda e' vuota. Impossibile rimuovere.\n");
            return;
        }
        delete unlinkHead();
    }

    // Moves the head value out of the queue and frees its node; the queue must not be empty.
    T take_front() {
        Node* node = unlinkHead();
        T value = std::move(node->value);
        delete node;
        return value;
    }

    void move_head_to_tail() {
        if (count_ < 2) {
            return;
        }
        Node* node = head_;
        head_ = node->next;
        node->next = nullptr;
        tail_->next = node;
        tail_ = node;
    }

    template <typename F>
    void for_each(F&& visit) {
        for (Node* n = head_; n != nullptr; n = n->next) {
            visit(n->value);
        }
    }

    template <typename F>
    void for_each(F&& visit) const {
        for (const Node* n = head_; n != nullptr; n = n->next) {
            visit(n->value);
        }
    }

    // Unlinks every entry whose value satisfies pred; returns how many were removed.
    template <typename Pred>
    uint32_t remove_if(Pred&& pred) {
        return removeMatching(pred, false);
    }

    // Unlinks the first entry whose value satisfies pred; returns whether there was one.
    template <typename Pred>
    bool remove_first(Pred&& pred) {
        return removeMatching(pred, true) != 0;
    }

    void clear() {
        while (head_ != nullptr) {
            delete unlinkHead();
        }
    }

private:
    void link(Node* node) {
        if (tail_ == nullptr) {
            head_ = node;
        } else {
            tail_->next = node;
        }
        tail_ = node;
        ++count_;
    }

    Node* unlinkHead() {
        Node* node = head_;
        head_ = node->next;
        if (head_ == nullptr) {
            tail_ = nullptr;
        }
        --count_;
        return node;
    }

    template <typename Pred>
    uint32_t removeMatching(Pred& pred, bool firstOnly) {
        uint32_t removed = 0;
        Node* prev = nullptr;
        Node* n = head_;
        while (n != nullptr) {
            Node* next = n->next;
            if (pred(n->value)) {
                (prev == nullptr ? head_ : prev->next) = next;
                if (tail_ == n) {
                    tail_ = prev;
                }
                delete n;
                --count_;
                ++removed;
                if (firstOnly) {
                    break;
                }
            } else {
                prev = n;
            }
            n = next;
        }
        return removed;
    }

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    uint32_t count_ = 0;
};
