#include "mmsevent.h"

#include <deque>
#include <mutex>
#include <vector>

struct MMSEventSignup::Entry {
    std::mutex m;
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
        sigc::signal<void, MMSEvent*> sig;
        {
            std::lock_guard<std::mutex> g(e->m);
            if (!e->active || !matches(e->prefixes, ev.getHeading())) continue;
            sig = e->signal;
        }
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
    std::lock_guard<std::mutex> g(entry->m);
    entry->active = false;
}

void MMSEventSignup::executeSignup()
{
    {
        std::lock_guard<std::mutex> g(entry->m);
        entry->prefixes = prefixes;
        entry->signal = signal;
        if (entry->active) return;
        entry->active = true;
    }
    std::lock_guard<std::mutex> g(registryMutex);
    registry().push_back(entry);
}
