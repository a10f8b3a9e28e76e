// Tests of the protocol registry: GSI, source ports, access list, lifetimes and packet dispatch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmwire.h"
#include "tavo.h"

namespace {

// Stand-ins for the listener and source classes: the registry reaches them
// only through the dispatch functions installed below.
struct FakeListener {
    int result = 0;
    std::vector<PGMBuffer*> kept;        // one reference held on each
    std::vector<std::string> contents;   // PGM bytes as seen in the call
    // Runs inside the call; kept outside the object so that it may delete it.
    const std::function<void(FakeListener*)>* during = nullptr;

    ~FakeListener() {
        for (PGMBuffer* b : kept)
            PGMBuffer::dealloc(b);
    }
    int on_packet(PGMBuffer* b) {
        b->bumpref(); // as a receiver keeps a packet in its window
        kept.push_back(b);
        contents.emplace_back(reinterpret_cast<const char*>(b->pgmptr()), b->pgmlen());
        const int rc = result;
        if (during != nullptr)
            (*during)(this); // may delete this
        return rc;
    }
};

struct FakeSproc {
    int result = 0;
    int packets = 0;
    uint8_t last_type = 0xFF;
    static int deleted;
};
int FakeSproc::deleted = 0;

PGMListener* as_listener(FakeListener* f) { return reinterpret_cast<PGMListener*>(f); }
PGMFECSendProc* as_sproc(FakeSproc* f) { return reinterpret_cast<PGMFECSendProc*>(f); }

int listener_pckt(PGMListener* l, PGMBuffer* b, unsigned int, unsigned int) {
    return reinterpret_cast<FakeListener*>(l)->on_packet(b);
}

int sproc_pckt(PGMFECSendProc* p, pgm_t* hdr, unsigned int, unsigned int) {
    FakeSproc* f = reinterpret_cast<FakeSproc*>(p);
    ++f->packets;
    f->last_type = hdr->type;
    return f->result;
}

void sproc_delete(PGMFECSendProc* p) {
    ++FakeSproc::deleted;
    delete reinterpret_cast<FakeSproc*>(p);
}

const unsigned char GSI[6] = {0x0a, 0x01, 0x02, 0x03, 0, 0};

// A host with a loopback and one multicast interface at `addr`.
void install_interfaces(unsigned int addr) {
    tavo_if_info_t* t = new tavo_if_info_t[2];
    memset(t, 0, sizeof(tavo_if_info_t) * 2);
    snprintf(t[0].name, sizeof(t[0].name), "127.0.0.1");
    t[0].flags = TAVO::IF_UP | TAVO::IF_LOOPBACK;
    t[0].ipaddr = 0x7F000001;
    snprintf(t[1].name, sizeof(t[1].name), "%s", TAVO::inet_ntoa(addr));
    t[1].flags = TAVO::IF_UP | TAVO::IF_BROADCAST | TAVO::IF_MULTICAST;
    t[1].ipaddr = addr;
    TAVO::instance()->set_interfaces(t, 2);
}

// PGM bytes of one packet: header and a body of `body` bytes.
std::string packet(uint8_t type, uint8_t opts, uint16_t sport, uint16_t dport, size_t body) {
    std::string p(16 + body, '\0');
    pgm_t* h = reinterpret_cast<pgm_t*>(&p[0]);
    h->sport.set(sport);
    h->dport.set(dport);
    h->type = type;
    h->opts = opts;
    memcpy(h->gsi, GSI, 6);
    for (size_t i = 16; i < p.size(); ++i)
        p[i] = static_cast<char>(i * 7);
    return p;
}

// A received buffer as the network layer frames it: with a 20-byte IP
// header in front (raw) or alone with 28 bytes of overhead counted (UDP).
// The storage is exactly as large as what it holds.
PGMBuffer* received(const std::string& pgm, bool raw) {
    const uint32_t ip = raw ? 20 : 0;
    PGMBuffer* b = PGMBuffer::alloc(static_cast<uint32_t>(pgm.size()) + ip);
    memset(b->store(), 0x45, ip);
    memcpy(b->store() + ip, pgm.data(), pgm.size());
    b->pgmptr(b->store() + ip);
    b->rptr(b->store() + ip);
    b->pgmlen(static_cast<uint32_t>(pgm.size()));
    b->rlen(static_cast<uint32_t>(pgm.size()));
    b->iplen(static_cast<uint32_t>(pgm.size()) + (raw ? ip : 28));
    return b;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        PGM::cleanup();
        install_interfaces(0x0A010203);
        PGM::set_listener_dispatch(listener_pckt);
        PGM::set_sproc_dispatch(sproc_pckt, sproc_delete);
        pgm = PGM::instance();
        ASSERT_NE(nullptr, pgm);
    }
    void TearDown() override {
        PGM::cleanup();
        PGM::set_listener_dispatch(nullptr);
        PGM::set_sproc_dispatch(nullptr, nullptr);
        TAVO::instance()->set_interfaces(nullptr, 0);
    }
    int deliver(const std::string& pgm_bytes, bool raw = false) {
        PGMBuffer* b = received(pgm_bytes, raw);
        int rc = pgm->process(b, 0x0A000001, 0xE0000001);
        PGMBuffer::dealloc(b);
        return rc;
    }

    PGM* pgm = nullptr;
};

TEST_F(RegistryTest, GsiIsTheDefaultAddressAndTwoZeroBytes) {
    EXPECT_EQ(0x0A010203u, pgm->ip0());
    EXPECT_EQ(0, memcmp(GSI, pgm->gsi(), 6));
    EXPECT_STREQ("0a0102030000", pgm->gsi_str());
    EXPECT_STREQ("0a0102030000", PGMEngine::instance()->gsi_str());
    PGMTSI tsi(pgm->gsi(), 7500, 7600);
    EXPECT_STREQ("7500:7600:0a0102030000", PGM::tsi_ntoa(tsi));
}

TEST_F(RegistryTest, DefaultsOfTheEngineWideParameters) {
    const pgm_global_params_t& g = pgm->params();
    EXPECT_EQ(1u, g.snmp_flag);
    EXPECT_EQ(161u, g.snmp_port);
    EXPECT_EQ(0xE0000002u, g.igmp_udp_grp);
    EXPECT_EQ(659u, g.igmp_udp_port);
    EXPECT_EQ(60000u, g.igmp_periodic_ivl);
    EXPECT_EQ(5000u, g.igmp_unsol_report_ivl);
    EXPECT_EQ(5u, g.igmp_robustness_var);
    EXPECT_EQ(0u, g.max_reserved_rate);
    pgm_sparams_t s;
    s.mtu = 1000;
    pgm->set(s);
    pgm_sparams_t out;
    pgm->fill(out);
    EXPECT_EQ(1000u, out.mtu);
}

TEST_F(RegistryTest, FreeSourcePortsSkipZeroAndPortsInUse) {
    EXPECT_NE(0u, pgm->free_sport());
    pgm->set_free_sport(1);
    EXPECT_EQ(1u, pgm->free_sport());
    EXPECT_EQ(2u, pgm->free_sport());
    FakeSproc* p = new FakeSproc;
    PGMTSI tsi(GSI, 4, 9000);
    ASSERT_EQ(0, pgm->register_sproc(as_sproc(p), &tsi, 4));
    EXPECT_EQ(1, pgm->sport_in_use(4));
    EXPECT_EQ(3u, pgm->free_sport());
    EXPECT_EQ(5u, pgm->free_sport());
    pgm->set_free_sport(65535);
    EXPECT_EQ(65535u, pgm->free_sport());
    EXPECT_EQ(1u, pgm->free_sport());
    ASSERT_EQ(0, pgm->deregister_sproc(as_sproc(p), &tsi, 4));
    EXPECT_EQ(0, pgm->sport_in_use(4));
    delete p;
}

TEST_F(RegistryTest, AFreshRegistryStartsItsPortsAtARandomPlace) {
    // Two registries in a row (or two processes) rarely start at the same port.
    std::vector<unsigned short> starts;
    for (int i = 0; i < 4; ++i) {
        PGM::cleanup();
        starts.push_back(PGM::instance()->free_sport());
    }
    pgm = PGM::instance();
    bool differ = false;
    for (unsigned short s : starts) {
        EXPECT_NE(0u, s);
        differ = differ || s != starts[0];
    }
    EXPECT_TRUE(differ);
}

TEST_F(RegistryTest, ASourcePortServesOneSourceOnly) {
    FakeSproc* a = new FakeSproc;
    FakeSproc* b = new FakeSproc;
    PGMTSI ta(GSI, 7, 9000), tb(GSI, 7, 9001);
    ASSERT_EQ(0, pgm->register_sproc(as_sproc(a), &ta, 7));
    EXPECT_EQ(-1, pgm->register_sproc(as_sproc(b), &tb, 7));
    EXPECT_EQ(PGM_EOP, TAVO::instance()->error());
    EXPECT_STREQ("Source port 7 already in use", TAVO::instance()->errmsg());
    EXPECT_EQ(1u, pgm->stats().total_senders);
    EXPECT_EQ(1u, pgm->stats().active_senders);
    EXPECT_EQ(1u, pgm->sender_map().size());
    // Deregistering twice does not count the source out twice.
    EXPECT_EQ(0, pgm->deregister_sproc(as_sproc(a), &ta, 7));
    EXPECT_EQ(0, pgm->deregister_sproc(as_sproc(a), &ta, 7));
    EXPECT_EQ(0u, pgm->stats().active_senders);
    EXPECT_EQ(0, pgm->register_sproc(as_sproc(b), &tb, 7));
    EXPECT_EQ(0, pgm->deregister_sproc(as_sproc(b), &tb, 7));
    delete a;
    delete b;
}

TEST_F(RegistryTest, CleanupDestroysSourcesAndEndsTheEpoch) {
    FakeSproc::deleted = 0;
    PGMTSI t1(GSI, 10, 9000), t2(GSI, 11, 9000);
    ASSERT_EQ(0, pgm->register_sproc(as_sproc(new FakeSproc), &t1, 10));
    ASSERT_EQ(0, pgm->register_sproc(as_sproc(new FakeSproc), &t2, 11));
    const unsigned int epoch = pgm->epoch();
    EXPECT_EQ(0, PGM::check_epoch(epoch));
    PGM::cleanup();
    EXPECT_EQ(2, FakeSproc::deleted);
    EXPECT_EQ(nullptr, PGM::current());
    // A sender or listener of the closed registry is told, not let loose on freed memory.
    EXPECT_EQ(-1, PGM::check_epoch(epoch));
    EXPECT_EQ(PGM_ESTATE, TAVO::instance()->error());
    EXPECT_STREQ("Engine closed", TAVO::instance()->errmsg());
    pgm = PGM::instance();
    EXPECT_NE(epoch, pgm->epoch());
    EXPECT_EQ(-1, PGM::check_epoch(epoch));
    EXPECT_EQ(0, PGM::check_epoch(pgm->epoch()));
    EXPECT_EQ(-1, PGM::check_epoch(0));
}

TEST_F(RegistryTest, AccessList) {
    EXPECT_EQ(1, pgm->check_access(0x0B000001));
    ASSERT_EQ(0, pgm->add_access(0x0A000000, 0xFF000000));
    EXPECT_EQ(1, pgm->check_access(0x0A090807));
    EXPECT_EQ(0, pgm->check_access(0x0B000001));
}

TEST_F(RegistryTest, ListenerBookkeeping) {
    FakeListener a, b;
    ASSERT_EQ(0, pgm->register_listener(as_listener(&a)));
    ASSERT_EQ(0, pgm->register_listener(as_listener(&b)));
    EXPECT_EQ(2u, pgm->listeners());
    EXPECT_EQ(2u, pgm->stats().total_listeners);
    EXPECT_EQ(0, pgm->deregister_listener(as_listener(&a)));
    EXPECT_EQ(0, pgm->deregister_listener(as_listener(&a))); // not registered any more
    EXPECT_EQ(1u, pgm->listeners());
    EXPECT_EQ(1u, pgm->stats().active_listeners);
    EXPECT_EQ(2u, pgm->stats().total_listeners);
}

TEST_F(RegistryTest, NakForAnUnknownSourceIsCountedAndStillOffered) {
    FakeListener a, b;
    pgm->register_listener(as_listener(&a));
    pgm->register_listener(as_listener(&b));
    EXPECT_EQ(0, deliver(packet(PGM_NAK, 0, 9000, 4321, 20)));
    EXPECT_EQ(1u, pgm->stats().pckts_no_tsi);
    EXPECT_EQ(1u, pgm->stats().total_pckts);
    EXPECT_EQ(1u, a.kept.size());
    EXPECT_EQ(1u, b.kept.size());
    // Source-originated types are never counted as lacking a source.
    EXPECT_EQ(0, deliver(packet(PGM_SPM, 0, 4321, 9000, 20)));
    EXPECT_EQ(1u, pgm->stats().pckts_no_tsi);
}

TEST_F(RegistryTest, ReceiverPacketsReachTheirSourceWithPortsSwapped) {
    FakeSproc src;
    PGMTSI tsi(GSI, 4321, 9000);
    ASSERT_EQ(0, pgm->register_sproc(as_sproc(&src), &tsi, 4321));
    FakeListener l;
    pgm->register_listener(as_listener(&l));
    // A NAK travels from the receiver's port 9000 to the source's 4321.
    EXPECT_EQ(0, deliver(packet(PGM_NAK, 0, 9000, 4321, 20)));
    EXPECT_EQ(0, deliver(packet(PGM_NNAK, 0, 9000, 4321, 20)));
    EXPECT_EQ(0, deliver(packet(PGM_ACK, 0, 9000, 4321, 28)));
    EXPECT_EQ(3, src.packets);
    EXPECT_EQ(PGM_ACK, src.last_type);
    EXPECT_EQ(0, deliver(packet(PGM_ODATA, 0, 4321, 9000, 20)));
    EXPECT_EQ(3, src.packets);
    EXPECT_EQ(0u, pgm->stats().pckts_no_tsi);
    EXPECT_EQ(4u, l.kept.size());
    // A source that fails on a packet does not stop the listeners or the loop.
    src.result = -1;
    EXPECT_EQ(0, deliver(packet(PGM_NAK, 0, 9000, 4321, 20)));
    EXPECT_EQ(5u, l.kept.size());
    EXPECT_EQ(1u, pgm->stats().dispatch_errs);
    pgm->deregister_sproc(as_sproc(&src), &tsi, 4321);
}

TEST_F(RegistryTest, ShortPacketsAreCountedNotRead) {
    FakeListener l;
    pgm->register_listener(as_listener(&l));
    EXPECT_EQ(0, deliver(std::string(8, '\x08')));
    EXPECT_EQ(0u, l.kept.size());
    EXPECT_EQ(1u, pgm->stats().total_discards);
}

// Parity is decoded in place, so each of several listeners gets its own copy;
// data is shared. Both framings: the copy holds exactly what the original does.
TEST_F(RegistryTest, ParityIsCopiedPerListenerDataIsShared) {
    for (bool raw : {false, true}) {
        FakeListener a, b;
        pgm->register_listener(as_listener(&a));
        pgm->register_listener(as_listener(&b));
        const std::string parity = packet(PGM_RDATA, PGM_OPT_PARITY, 4321, 9000, 1200);
        PGMBuffer* orig = received(parity, raw);
        ASSERT_EQ(0, pgm->process(orig, 1, 2));
        ASSERT_EQ(1u, a.kept.size());
        ASSERT_EQ(1u, b.kept.size());
        EXPECT_NE(orig, a.kept[0]);
        EXPECT_NE(orig, b.kept[0]);
        EXPECT_NE(a.kept[0], b.kept[0]);
        for (PGMBuffer* c : {a.kept[0], b.kept[0]}) {
            EXPECT_EQ(orig->iplen(), c->iplen());
            EXPECT_EQ(orig->pgmlen(), c->pgmlen());
            EXPECT_EQ(orig->rlen(), c->rlen());
            EXPECT_EQ(orig->pgmptr() - orig->store(), c->pgmptr() - c->store());
            EXPECT_EQ(parity, std::string(reinterpret_cast<char*>(c->pgmptr()), c->pgmlen()));
            EXPECT_EQ(1, c->ref()); // only the listener's reference is left
        }
        // Decoding in one copy leaves the other and the original alone.
        a.kept[0]->pgmptr()[100] ^= 0xFF;
        EXPECT_EQ(parity, std::string(reinterpret_cast<char*>(b.kept[0]->pgmptr()), b.kept[0]->pgmlen()));
        EXPECT_EQ(parity, std::string(reinterpret_cast<char*>(orig->pgmptr()), orig->pgmlen()));
        PGMBuffer::dealloc(orig);

        PGMBuffer* data = received(packet(PGM_ODATA, 0, 4321, 9000, 100), raw);
        ASSERT_EQ(0, pgm->process(data, 1, 2));
        EXPECT_EQ(data, a.kept[1]);
        EXPECT_EQ(data, b.kept[1]);
        EXPECT_EQ(3, data->ref());
        PGMBuffer::dealloc(data);
        pgm->deregister_listener(as_listener(&a));
        pgm->deregister_listener(as_listener(&b));
    }
}

TEST_F(RegistryTest, ASingleListenerGetsParityWithoutACopy) {
    FakeListener a;
    pgm->register_listener(as_listener(&a));
    PGMBuffer* orig = received(packet(PGM_ODATA, PGM_OPT_PARITY, 4321, 9000, 64), false);
    ASSERT_EQ(0, pgm->process(orig, 1, 2));
    EXPECT_EQ(orig, a.kept[0]);
    PGMBuffer::dealloc(orig);
}

TEST_F(RegistryTest, AFailingListenerDoesNotStopTheOthers) {
    FakeListener a, b, c;
    b.result = -1;
    pgm->register_listener(as_listener(&a));
    pgm->register_listener(as_listener(&b));
    pgm->register_listener(as_listener(&c));
    EXPECT_EQ(0, deliver(packet(PGM_ODATA, 0, 4321, 9000, 50)));
    EXPECT_EQ(0, deliver(packet(PGM_RDATA, PGM_OPT_PARITY, 4321, 9000, 50)));
    EXPECT_EQ(2u, a.kept.size());
    EXPECT_EQ(2u, b.kept.size());
    EXPECT_EQ(2u, c.kept.size());
    EXPECT_EQ(2u, pgm->stats().dispatch_errs);
}

// A listener's call may destroy other listeners (or itself): the walk goes on
// over the live ones only and never follows a freed node.
TEST_F(RegistryTest, ListenersMayGoAwayDuringTheWalk) {
    FakeListener first;
    FakeListener* victim = new FakeListener;
    FakeListener* self = new FakeListener;
    FakeListener newest;
    pgm->register_listener(as_listener(&first));
    pgm->register_listener(as_listener(victim));
    pgm->register_listener(as_listener(self));
    FakeListener late;
    const std::function<void(FakeListener*)> remove_victim = [&](FakeListener*) {
        pgm->deregister_listener(as_listener(victim));
        delete victim;
        victim = nullptr;
        pgm->register_listener(as_listener(&late));
    };
    const std::function<void(FakeListener*)> remove_self = [&](FakeListener* me) {
        pgm->deregister_listener(as_listener(me));
        delete me;
    };
    newest.during = &remove_victim;
    self->during = &remove_self;
    pgm->register_listener(as_listener(&newest));
    EXPECT_EQ(0, deliver(packet(PGM_RDATA, PGM_OPT_PARITY, 4321, 9000, 40)));
    EXPECT_EQ(1u, newest.kept.size());
    EXPECT_EQ(1u, first.kept.size());
    EXPECT_EQ(0u, late.kept.size()); // joined during the walk: next packet
    EXPECT_EQ(3u, pgm->listeners());
    newest.during = nullptr;
    EXPECT_EQ(0, deliver(packet(PGM_ODATA, 0, 4321, 9000, 40)));
    EXPECT_EQ(2u, first.kept.size());
    EXPECT_EQ(1u, late.kept.size());
    pgm->deregister_listener(as_listener(&late));
    pgm->deregister_listener(as_listener(&first));
    pgm->deregister_listener(as_listener(&newest));
    EXPECT_EQ(0u, pgm->listeners());
}

// Over real sockets, with UDP encapsulation, in a private network namespace.
class RegistryWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_NETNS();
        PGMEngine* e = PGMEngine::instance();
        e->close();
        PGM::cleanup();
        TAVO::instance()->set_interfaces(nullptr, 0); // read the namespace's interfaces
        ASSERT_EQ(0, e->set_param_default("udp_encap", 1u));
        ASSERT_EQ(0, e->set_param_default("monitor_port", 0u));
        ASSERT_EQ(0, e->init(nullptr)) << e->errmsg();
        started = true;
        // After init, which installs the engine's own dispatch.
        PGM::set_listener_dispatch(listener_pckt);
        pgm = PGM::current();
        ASSERT_NE(nullptr, pgm);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0)
            ::close(fd);
        if (started) {
            PGMEngine* e = PGMEngine::instance();
            e->close();
            e->set_param_default("udp_encap_ucast_port", 0u);
            e->set_param_default("udp_encap_mcast_port", 0u);
        }
        PGM::set_listener_dispatch(nullptr);
    }
    // Sends PGM bytes to the engine's unicast port and runs the loop until
    // `done` holds (two seconds at most).
    bool send_and_wait(const std::string& bytes, const std::function<bool()>& done) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3055);
        to.sin_addr.s_addr = htonl(0x0AC80001); // 10.200.0.1, inside the namespace
        if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
            return false;
        for (int i = 0; i < 40 && !done(); ++i) {
            timeval tv{0, 50000};
            PGMEngine::instance()->process(&tv);
        }
        return done();
    }

    bool started = false;
    PGM* pgm = nullptr;
    int fd = -1;
};

TEST_F(RegistryWireTest, NakForAnUnknownSessionIsCountedAndReachesListeners) {
    FakeListener a, b;
    pgm->register_listener(as_listener(&a));
    pgm->register_listener(as_listener(&b));
    const std::string nak = packet(PGM_NAK, 0, 9000, 4321, 20);
    ASSERT_TRUE(send_and_wait(nak, [&] { return a.kept.size() == 1 && b.kept.size() == 1; }));
    unsigned long v = 99;
    EXPECT_EQ(0, PGMEngine::instance()->get_stat("total_packets_no_tsi", v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(0, PGMEngine::instance()->get_stat("total_packets_received", v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(nak, a.contents[0]);
    EXPECT_EQ(a.kept[0], b.kept[0]);
    EXPECT_EQ(nak.size() + 28, a.kept[0]->iplen());
    EXPECT_EQ(0, PGMEngine::instance()->reset_stat("total_packets_no_tsi"));
    EXPECT_EQ(0, PGMEngine::instance()->get_stat("total_packets_no_tsi", v));
    EXPECT_EQ(0u, v);
    pgm->deregister_listener(as_listener(&a));
    pgm->deregister_listener(as_listener(&b));
}

TEST_F(RegistryWireTest, ParityGetsACopyPerListenerDataOneBuffer) {
    FakeListener a, b;
    pgm->register_listener(as_listener(&a));
    pgm->register_listener(as_listener(&b));
    const std::string parity = packet(PGM_RDATA, PGM_OPT_PARITY, 4321, 9000, 1300);
    ASSERT_TRUE(send_and_wait(parity, [&] { return a.kept.size() == 1 && b.kept.size() == 1; }));
    EXPECT_NE(a.kept[0], b.kept[0]);
    EXPECT_EQ(parity, a.contents[0]);
    EXPECT_EQ(parity, b.contents[0]);
    EXPECT_EQ(parity.size() + 28, a.kept[0]->iplen());
    EXPECT_EQ(parity.size(), b.kept[0]->pgmlen());
    const std::string data = packet(PGM_ODATA, 0, 4321, 9000, 500);
    ASSERT_TRUE(send_and_wait(data, [&] { return a.kept.size() == 2 && b.kept.size() == 2; }));
    EXPECT_EQ(a.kept[1], b.kept[1]);
    EXPECT_EQ(data, a.contents[1]);
    pgm->deregister_listener(as_listener(&a));
    pgm->deregister_listener(as_listener(&b));
}

} // namespace
