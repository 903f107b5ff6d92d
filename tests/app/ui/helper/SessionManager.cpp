// A session manager of the test's own, on the server side of the X session management protocol
// (libSM over libICE), as a desktop has one at a logout. It takes clients on local sockets alone
// (it opens no network port) and writes the address they find it by (what SESSION_MANAGER holds)
// as its first line. On SIGTERM, the logout, it asks every client registered to save for
// a shutdown (SaveYourself: global and local state, any interaction, not fast) and, once all of
// them have said they are done, to die. It writes "registered", "saved <1 or 0>" and "died" as
// each happens, and ends when its standard input closes.
// Usage: session_manager
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// libICE's own switch for a transport it is not to listen on: its transport layer's, exported but
// declared in no header of its.
extern "C" int _IceTransNoListen(const char* protocol);

namespace {

struct Client {
    SmsConn connection;
    bool registered = false;
    bool saving = false;
};

std::vector<IceConn> connections;
std::vector<std::unique_ptr<Client>> clients;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Bool isLocal(char* host) {
    return host && std::strncmp(host, "local/", 6) == 0;
}

Client& clientOf(SmPointer data) {
    return *static_cast<Client*>(data);
}

void forget(IceConn connection) {
    std::erase(connections, connection);
    IceSetShutdownNegotiation(connection, False);
    IceCloseConnection(connection);
}

void drop(Client& client) {
    const IceConn connection = SmsGetIceConnection(client.connection);
    SmsCleanUp(client.connection);
    std::erase_if(clients, [&](const auto& each) { return each.get() == &client; });
    forget(connection);
}

// Every client has said it saved: the session ends.
void dieWhenAllSaved() {
    if (std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c->saving; }))
        return;
    for (const auto& client : clients)
        if (client->registered)
            SmsDie(client->connection);
    say("died");
}

void logOut() {
    for (const auto& client : clients) {
        if (!client->registered)
            continue;
        client->saving = true;
        SmsSaveYourself(client->connection, SmSaveBoth, True, SmInteractStyleAny, False);
    }
    dieWhenAllSaved();
}

Bool onRegister(SmsConn connection, SmPointer data, char* previousId) {
    std::free(previousId); // a restored client gets a new ID all the same
    char* id = SmsGenerateClientID(connection);
    if (!id)
        return False;
    SmsRegisterClientReply(connection, id);
    std::free(id);
    clientOf(data).registered = true;
    say("registered");
    return True;
}

void onSaveYourselfDone(SmsConn, SmPointer data, Bool success) {
    Client& client = clientOf(data);
    if (!client.saving)
        return;
    client.saving = false;
    say(success ? "saved 1" : "saved 0");
    dieWhenAllSaved();
}

void onCloseConnection(SmsConn, SmPointer data, int count, char** reasons) {
    SmFreeReasons(count, reasons);
    drop(clientOf(data));
}

void onSetProperties(SmsConn, SmPointer, int count, SmProp** properties) {
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    std::free(properties);
}

void onDeleteProperties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

Status onNewClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks,
                   char**) {
    clients.push_back(std::make_unique<Client>(Client{connection}));
    const SmPointer data = clients.back().get();
    *callbacks = {};
    callbacks->register_client = {onRegister, data};
    callbacks->interact_request = {[](SmsConn c, SmPointer, int) { SmsInteract(c); }, data};
    callbacks->interact_done = {[](SmsConn, SmPointer, Bool) {}, data};
    callbacks->save_yourself_request = {[](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {},
                                        data};
    callbacks->save_yourself_phase2_request = {
        [](SmsConn c, SmPointer) { SmsSaveYourselfPhase2(c); }, data};
    callbacks->save_yourself_done = {onSaveYourselfDone, data};
    callbacks->close_connection = {onCloseConnection, data};
    callbacks->set_properties = {onSetProperties, data};
    callbacks->delete_properties = {onDeleteProperties, data};
    callbacks->get_properties = {[](SmsConn c, SmPointer) { SmsReturnProperties(c, 0, nullptr); },
                                 data};
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    return 1;
}

// Reads what the connection sent; one that broke is let go, with its client.
void serve(IceConn connection) {
    const IceProcessMessagesStatus status = IceProcessMessages(connection, nullptr, nullptr);
    if (std::find(connections.begin(), connections.end(), connection) == connections.end())
        return; // its client closed it
    if (status == IceProcessMessagesConnectionClosed) {
        std::erase(connections, connection);
        return;
    }
    const IceConnectStatus state = IceConnectionStatus(connection);
    if (status == IceProcessMessagesSuccess && state != IceConnectRejected &&
        state != IceConnectIOError)
        return;
    const auto client = std::find_if(clients.begin(), clients.end(), [&](const auto& c) {
        return SmsGetIceConnection(c->connection) == connection;
    });
    if (client != clients.end())
        drop(**client);
    else
        forget(connection);
}

} // namespace

int main() {
    sigset_t logout;
    sigemptyset(&logout);
    sigaddset(&logout, SIGTERM);
    sigprocmask(SIG_BLOCK, &logout, nullptr);
    const int signals = signalfd(-1, &logout, SFD_CLOEXEC);
    // A client that goes away is let go, never the end of the manager.
    IceSetIOErrorHandler([](IceConn) {});
    IceSetErrorHandler([](IceConn, Bool, int, unsigned long, int, int, IcePointer) {});

    char error[256] = "";
    if (signals < 0 || !SmsInitialize("Sayloft tests", "1.0", onNewClient, nullptr, isLocal,
                                      sizeof error, error)) {
        std::fprintf(stderr, "session_manager: %s\n", error);
        return 1;
    }
    // Local sockets alone: no port is opened for other machines to reach.
    for (const char* transport : {"tcp", "inet", "inet6"})
        _IceTransNoListen(transport);
    int count = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&count, &listeners, sizeof error, error)) {
        std::fprintf(stderr, "session_manager: %s\n", error);
        return 1;
    }
    std::string address;
    for (int i = 0; i < count; ++i) {
        IceSetHostBasedAuthProc(listeners[i], isLocal);
        char* id = IceGetListenConnectionString(listeners[i]);
        if (isLocal(id) || std::strncmp(id, "unix/", 5) == 0)
            address += (address.empty() ? "" : ",") + std::string(id);
        std::free(id);
    }
    say(address);

    for (;;) {
        std::vector<pollfd> watched = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        for (int i = 0; i < count; ++i)
            watched.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        const std::vector<IceConn> open = connections;
        for (const IceConn connection : open)
            watched.push_back({IceConnectionNumber(connection), POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[0].revents) {
            char input[64];
            if (read(STDIN_FILENO, input, sizeof input) <= 0)
                break;
        }
        if (watched[1].revents) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info)
                logOut();
        }
        for (int i = 0; i < count; ++i) {
            if (!watched[2 + i].revents)
                continue;
            IceAcceptStatus accepted;
            if (const IceConn connection = IceAcceptConnection(listeners[i], &accepted))
                connections.push_back(connection);
        }
        for (std::size_t i = 0; i < open.size(); ++i)
            if (watched[2 + count + i].revents &&
                std::find(connections.begin(), connections.end(), open[i]) != connections.end())
                serve(open[i]);
    }
    IceFreeListenObjs(count, listeners);
    return 0;
}
