// Named framework events with string data, delivered synchronously in the
// sender's thread to every active sign-up whose prefix matches the name.
#pragma once

#include <sigc++/sigc++.h>

#include <map>
#include <memory>
#include <string>

class MMSEvent {
public:
    explicit MMSEvent(const std::string& heading = "");
    void setHeading(const std::string& h) { heading = h; }
    const std::string& getHeading() const { return heading; }
    void setData(const std::string& key, const std::string& value) { data[key] = value; }
    // "" when the key is absent.
    std::string getData(const std::string& key) const;
    bool hasData(const std::string& key) const { return data.count(key) != 0; }
    // Delivers the event before returning. A send made by a handler while
    // this thread is delivering is queued and delivered, in this thread,
    // right after the current delivery: a handler never re-enters another
    // handler's locks through its own send.
    void send();

private:
    std::string heading;
    std::map<std::string, std::string> data;
};

class MMSEventSignup {
public:
    explicit MMSEventSignup(const std::string& prefix = "");
    ~MMSEventSignup();
    MMSEventSignup(const MMSEventSignup&) = delete;
    MMSEventSignup& operator=(const MMSEventSignup&) = delete;

    void add(const std::string& prefix) { prefixes.push_back(prefix); }
    sigc::signal<void, MMSEvent*>* getSignal() { return &signal; }
    // Registers the sign-up with the framework; events sent from then on
    // reach its signal.
    void executeSignup();

    struct Entry;  // the framework's record of the sign-up

private:
    std::shared_ptr<Entry> entry;
    std::vector<std::string> prefixes;
    sigc::signal<void, MMSEvent*> signal;
};
