#include "mmsevent.h"

#include <deque>
#include <mutex>
#include <vector>

// sigc++ signals count their users without atomics, so a sign-up's signal
// is emitted, copied and released only under its entry's lock: senders in
// several threads take turns per sign-up. Recursive, so that a handler may
// delete its own sign-up.
struct MMSEventSignup::Entry {
    std::recursive_mutex m;
    bool active = false;
    std::vector<std::string> prefixes;
    sigc::signal<void, MMSEvent*> signal;  // shares the sign-up's slots
};

namespace {

std::mutex registryMutex;
std::vector<std::weak_ptr<MMSEventSignup::Entry>>& registry()
{
    static std::vector<std::weak_ptr<MMSEventSignup::Entry>> r;
    return r;
}

thread_local int deliveryDepth = 0;
thread_local std::deque<MMSEvent>* pending = nullptr;

bool matches(const std::vector<std::string>& prefixes, const std::string& name)
{
    for (const auto& p : prefixes)
        if (name.compare(0, p.size(), p) == 0) return true;
    return false;
}

void deliver(MMSEvent& ev)
{
    std::vector<std::shared_ptr<MMSEventSignup::Entry>> targets;
    {
        std::lock_guard<std::mutex> g(registryMutex);
        auto& r = registry();
        for (auto it = r.begin(); it != r.end();) {
            auto e = it->lock();
            if (!e) {
                it = r.erase(it);
                continue;
            }
            targets.push_back(e);
            ++it;
        }
    }
    for (auto& e : targets) {
        std::lock_guard<std::recursive_mutex> g(e->m);
        if (!e->active || !matches(e->prefixes, ev.getHeading())) continue;
        // Held until the emission is over: a handler may delete the sign-up,
        // and sigc++ frees a signal's slots properly only outside emission.
        sigc::signal<void, MMSEvent*> sig = e->signal;
        sig.emit(&ev);
    }
}

}  // namespace

MMSEvent::MMSEvent(const std::string& h) : heading(h) {}

std::string MMSEvent::getData(const std::string& key) const
{
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
}

void MMSEvent::send()
{
    if (deliveryDepth > 0) {
        pending->push_back(*this);
        return;
    }
    std::deque<MMSEvent> queue;
    struct Depth {
        explicit Depth(std::deque<MMSEvent>* q)
        {
            pending = q;
            ++deliveryDepth;
        }
        ~Depth()
        {
            --deliveryDepth;
            pending = nullptr;
        }
    } depth(&queue);
    deliver(*this);
    while (!queue.empty()) {
        MMSEvent next = queue.front();
        queue.pop_front();
        deliver(next);
    }
}

MMSEventSignup::MMSEventSignup(const std::string& prefix) : entry(std::make_shared<Entry>())
{
    if (!prefix.empty()) prefixes.push_back(prefix);
}

MMSEventSignup::~MMSEventSignup()
{
    // Waits for a delivery running in another thread: once this returns no
    // handler of the sign-up runs. The entry may outlive it in a sender's
    // list; it lets go of the slots here, in this thread.
    std::lock_guard<std::recursive_mutex> g(entry->m);
    entry->active = false;
    entry->signal = sigc::signal<void, MMSEvent*>();
}

void MMSEventSignup::executeSignup()
{
    {
        std::lock_guard<std::recursive_mutex> g(entry->m);
        entry->prefixes = prefixes;
        entry->signal = signal;
        if (entry->active) return;
        entry->active = true;
    }
    std::lock_guard<std::mutex> g(registryMutex);
    registry().push_back(entry);
}
