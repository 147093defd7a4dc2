/*
 * Builds and removes one nftables table, in the inet family, over a netlink socket, using libnftnl
 * messages sent through libmnl. RuleBuilder assembles a rule from expressions that load into
 * register 1 and test it. addRules turns BlockRules into the ordered list for the output or
 * forward chain, and Batch wraps one transaction between begin and end markers. NftBlock::open
 * must succeed before arm, rejected or remove, which share the socket and the sequence counter
 * seq_. talk sends a batch and counts its acknowledgements, and the table is created owned by the
 * socket.
 */
#include "nft_block.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace guard {

namespace {

constexpr const char* kTable = "kivaro";
constexpr const char* kCounter = "rejected";
// inet covers IPv4 and IPv6 in one table, which is why destination() has to test the packet's
// protocol family itself.
constexpr uint16_t kFamily = NFPROTO_INET;

struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using RulePtr = std::unique_ptr<nftnl_rule, RuleFree>;

// Appends expressions to one rule; every match loads into register 1 and compares it.
class RuleBuilder {
 public:
  explicit RuleBuilder(const char* chain) : rule_(nftnl_rule_alloc()) {
    nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, kFamily);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, kTable);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain);
  }

  // Loads a packet attribute, such as the mark, the output interface name or the layer 4 protocol,
  // into register 1 for the next comparison.
  RuleBuilder& meta(uint32_t key) {
    auto* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  // Loads `length` bytes at `offset` from the given header base; transport offsets 0 and 2 are the
  // TCP and UDP source and destination ports.
  RuleBuilder& payload(uint32_t base, uint32_t offset, uint32_t length) {
    auto* e = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  // An AND with `bits` and an XOR with zeros, so only the masked register bits are left for the
  // following compare.
  RuleBuilder& mask(const uint8_t* bits, uint32_t length) {
    const uint8_t zero[16] = {};
    auto* e = nftnl_expr_alloc("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, bits, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero, length);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  RuleBuilder& compare(uint32_t op, const void* data, uint32_t length) {
    auto* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  RuleBuilder& equalsByte(uint8_t value) { return compare(NFT_CMP_EQ, &value, 1); }
  // Interface names are compared as a zero-padded IFNAMSIZ array. A longer name is cut to IFNAMSIZ
  // - 1 bytes, which keeps the padding's final NUL.
  RuleBuilder& oifname(const std::string& name) {
    char padded[IFNAMSIZ] = {};
    std::memcpy(padded, name.data(), std::min(name.size(), sizeof padded - 1));
    return meta(NFT_META_OIFNAME).compare(NFT_CMP_EQ, padded, sizeof padded);
  }
  RuleBuilder& l4proto(uint8_t proto) { return meta(NFT_META_L4PROTO).equalsByte(proto); }
  RuleBuilder& port(uint32_t offset, uint16_t value) {
    // Ports are in network byte order in the header, so the value is converted before the two-byte
    // compare.
    const uint16_t wire = htons(value);
    return payload(NFT_PAYLOAD_TRANSPORT_HEADER, offset, 2).compare(NFT_CMP_EQ, &wire, 2);
  }
  RuleBuilder& destination(const Prefix& p) {
    const uint32_t length = p.family == 4 ? 4 : 16;
    // The family test comes first, so an IPv4 prefix is never compared against an IPv6 header or
    // the other way round. Offset 16 is the IPv4 destination address and 24 the IPv6 one.
    meta(NFT_META_NFPROTO).equalsByte(p.family == 4 ? NFPROTO_IPV4 : NFPROTO_IPV6);
    payload(NFT_PAYLOAD_NETWORK_HEADER, p.family == 4 ? 16 : 24, length);
    // A full-length prefix compares every byte without a mask. For fe80::/10, byte 0 keeps 0xff
    // and byte 1 keeps 2 bits (0xff00 >> 2 = 0x3fc0, truncated to 0xc0), the rest 0x00. So febf::1
    // matches and fec0::1 does not.
    if (static_cast<uint32_t>(p.length) < length * 8) {
      uint8_t bits[16] = {};
      for (uint32_t i = 0; i < length; ++i) {
        const int keep = std::max(0, std::min(8, p.length - static_cast<int>(i) * 8));
        bits[i] = static_cast<uint8_t>(0xff00 >> keep);
      }
      mask(bits, length);
    }
    return compare(NFT_CMP_EQ, p.address, length);
  }
  // References the named counter object instead of an anonymous one, so every rejecting rule in
  // both chains adds to the single total that rejected() reads.
  RuleBuilder& counted() {
    auto* e = nftnl_expr_alloc("objref");
    nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
    nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_IMM_NAME, kCounter);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  // An immediate accept verdict: the packet leaves the chain and no later rule is looked at.
  RuleBuilder& accept() {
    auto* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }
  // Counted, then turned away at once so that applications fail fast instead of hanging.
  RuleBuilder& reject(bool tcp) {
    counted();
    auto* e = nftnl_expr_alloc("reject");
    if (tcp) {
      // The ICMPX type in the other branch lets one expression answer both IPv4 and IPv6 packets.
      nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
      nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
    } else {
      nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_ICMPX_UNREACH);
      nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, NFT_REJECT_ICMPX_ADMIN_PROHIBITED);
    }
    nftnl_rule_add_expr(rule_.get(), e);
    return *this;
  }

  nftnl_rule* get() const { return rule_.get(); }

 private:
  RulePtr rule_;
};

// One netlink transaction: the kernel applies all of its messages or none.
class Batch {
 public:
  // The caller's counter advances once for the begin marker, once per message and once for the end
  // marker, so afterwards it holds the next free number.
  explicit Batch(uint32_t& seq) : seq_(seq), buffer_(1 << 16) {
    batch_ = mnl_nlmsg_batch_start(buffer_.data(), buffer_.size());
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }

  // Each message built here asks for an acknowledgement and is counted. The begin and end markers
  // are not counted, so messages() is the number of acknowledgements talk() waits for.
  nlmsghdr* message(uint16_t type, uint16_t flags) {
    ++messages_;
    return nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), type, kFamily,
                                 flags | NLM_F_ACK, seq_++);
  }
  // False when the buffer is full (a rule set this size never gets there).
  bool next() { return mnl_nlmsg_batch_next(batch_); }
  void end() {
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
  }
  const char* data() const { return static_cast<const char*>(mnl_nlmsg_batch_head(batch_)); }
  size_t size() const { return mnl_nlmsg_batch_size(batch_); }
  int messages() const { return messages_; }

 private:
  uint32_t& seq_;
  std::vector<char> buffer_;
  mnl_nlmsg_batch* batch_;
  int messages_ = 0;
};

void addChain(Batch& batch, const char* name, uint32_t hook) {
  nftnl_chain* c = nftnl_chain_alloc();
  nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, kFamily);
  nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, kTable);
  nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, 0);
  nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "filter");
  // Whatever the last rule does not turn away still does not pass.
  nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_DROP);
  nftnl_chain_nlmsg_build_payload(batch.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE), c);
  nftnl_chain_free(c);
  batch.next();
}

// A rule deletion naming table and chain but no rule handle empties the whole chain, keeping the
// chain itself and its drop policy.
void flushChain(Batch& batch, const char* name) {
  nftnl_rule* r = nftnl_rule_alloc();
  nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, kFamily);
  nftnl_rule_set_str(r, NFTNL_RULE_TABLE, kTable);
  nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, name);
  nftnl_rule_nlmsg_build_payload(batch.message(NFT_MSG_DELRULE, 0), r);
  nftnl_rule_free(r);
  batch.next();
}

// Returns false when the batch buffer has no room left; addRules stops at the first such rule.
bool addRule(Batch& batch, const RuleBuilder& rule) {
  nftnl_rule_nlmsg_build_payload(batch.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND),
                                 rule.get());
  return batch.next();
}

// Rules are appended in order and the first verdict wins. So the accepts for exempt traffic come
// first, the DNS rejects precede the LAN accepts, and the catch-all reject comes last. Only the
// output chain gets the loopback accept, the outgoing ICMP errors and the TCP resets.
bool addRules(Batch& batch, const char* chain, bool output, const BlockRules& rules) {
  std::vector<RuleBuilder> list;
  if (output) list.emplace_back(chain).oifname("lo").accept();
  // Marked packets pass whatever interface they use; the mark is compared as the four bytes of the
  // uint32_t as stored.
  list.emplace_back(chain).meta(NFT_META_MARK).compare(NFT_CMP_EQ, &rules.mark, 4).accept();
  list.emplace_back(chain).oifname(rules.interface).accept();
  // DHCP comes from the client's port, which needs privileges to bind: the exception is no
  // way out for an ordinary program.
  list.emplace_back(chain).l4proto(IPPROTO_UDP).port(0, 68).port(2, 67).accept();
  list.emplace_back(chain).l4proto(IPPROTO_UDP).port(0, 546).port(2, 547).accept();
  {
    const uint8_t first = 133, last = 137;  // router and neighbour solicitation .. redirect
    list.emplace_back(chain)
        .l4proto(IPPROTO_ICMPV6)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare(NFT_CMP_GTE, &first, 1)
        .compare(NFT_CMP_LTE, &last, 1)
        .accept();
  }
  // A container's or a VM's refusal has to leave through this host's output, where a reset
  // would be blocked like any packet; an ICMP error saying "administratively prohibited" is
  // something only a firewall sends, so that is the refusal forwarded traffic gets, and the
  // one kind of error let out.
  const bool resets = output;
  if (output) {
    list.emplace_back(chain)
        .l4proto(IPPROTO_ICMP)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .equalsByte(3)  // destination unreachable
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 1, 1)
        .equalsByte(13)  // communication administratively prohibited
        .accept();
    list.emplace_back(chain)
        .l4proto(IPPROTO_ICMPV6)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .equalsByte(1)  // destination unreachable
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 1, 1)
        .equalsByte(1)  // administratively prohibited
        .accept();
  }
  // Without allowLan there is neither a DNS reject nor any LAN accept, so everything not exempted
  // above falls to the final rejects.
  if (rules.allowLan) {
    // Name lookups go through the tunnel only, even to a resolver on the local network.
    for (uint16_t dns : {53, 853}) {
      // On the forward chain resets is false, so forwarded TCP lookups get the ICMP refusal
      // instead of a reset.
      list.emplace_back(chain).l4proto(IPPROTO_TCP).port(2, dns).reject(resets);
      list.emplace_back(chain).l4proto(IPPROTO_UDP).port(2, dns).reject(false);
    }
    for (const Prefix& p : rules.lan) list.emplace_back(chain).destination(p).accept();
  }
  if (resets) list.emplace_back(chain).l4proto(IPPROTO_TCP).reject(true);
  // Traffic nothing above matched is still counted and refused with ICMP, not left to the silent
  // drop policy.
  list.emplace_back(chain).reject(false);
  for (const auto& r : list)
    if (!addRule(batch, r)) return false;
  return true;
}

}  // namespace

NftBlock::~NftBlock() {
  if (socket_) mnl_socket_close(socket_);
}

// Opens the one netlink socket that arm, rejected and remove all use; a table created owned
// through it lasts only while it stays open.
bool NftBlock::open(std::string& error) {
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    error = std::string("netlink: ") + std::strerror(errno);
    return false;
  }
  portId_ = mnl_socket_get_portid(socket_);
  // An answer the kernel owes never takes this long; the bound only keeps a surprise from
  // hanging the guard.
  timeval limit{5, 0};
  // A receive that waits longer fails, and talk() and rejected() report that as a netlink receive
  // error.
  setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

// Sends the whole batch in one datagram, then reads until `messages` acknowledgements numbered
// within firstSeq..lastSeq have arrived. An error in any of them fails the call with the first
// error's text, but only after all are read, so none is left over for the next exchange.
bool NftBlock::talk(const char* buffer, size_t length, int messages, uint32_t firstSeq,
                    uint32_t lastSeq, std::string& error) {
  if (mnl_socket_sendto(socket_, buffer, length) < 0) {
    error = std::string("netlink send: ") + std::strerror(errno);
    return false;
  }
  // One acknowledgement per message (all of them carry NLM_F_ACK); the first error wins.
  int failure = 0;
  std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
  while (messages > 0) {
    const ssize_t n = mnl_socket_recvfrom(socket_, answer.data(), answer.size());
    if (n < 0) {
      error = std::string("netlink receive: ") + std::strerror(errno);
      return false;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      // A late answer to an earlier exchange is not one of ours.
      if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq < firstSeq || nlh->nlmsg_seq > lastSeq)
        continue;
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (e->error != 0 && failure == 0) failure = -e->error;
      --messages;
    }
  }
  if (failure) {
    error = std::string("netlink: ") + std::strerror(failure);
    return false;
  }
  return true;
}

// Example with seq_ = 10 on a first arm: begin takes 10, the table 11, the counter 12, the chains
// 13 and 14, and the rules 15 onward. The end marker takes the last number N, and talk() expects
// one acknowledgement per message within 10..N.
bool NftBlock::arm(const BlockRules& rules, std::string& error) {
  const uint32_t firstSeq = seq_;
  uint32_t seq = seq_;
  Batch batch(seq);
  // The first arm creates the table, counter and chains. Later arms only empty and refill the
  // chains in the same transaction, so the counter keeps its total and no moment passes without
  // rules.
  if (!armed_) {
    nftnl_table* t = nftnl_table_alloc();
    nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, kFamily);
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, kTable);
    // Owned, never persistent: the table lives exactly as long as this socket.
    nftnl_table_set_u32(t, NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    // NLM_F_EXCL makes the whole transaction fail when a table of this name already exists.
    nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL), t);
    nftnl_table_free(t);
    batch.next();

    nftnl_obj* counter = nftnl_obj_alloc();
    nftnl_obj_set_u32(counter, NFTNL_OBJ_FAMILY, kFamily);
    nftnl_obj_set_str(counter, NFTNL_OBJ_TABLE, kTable);
    nftnl_obj_set_str(counter, NFTNL_OBJ_NAME, kCounter);
    nftnl_obj_set_u32(counter, NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
    nftnl_obj_nlmsg_build_payload(batch.message(NFT_MSG_NEWOBJ, NLM_F_CREATE), counter);
    nftnl_obj_free(counter);
    batch.next();

    addChain(batch, "output", NF_INET_LOCAL_OUT);
    addChain(batch, "forward", NF_INET_FORWARD);
  } else {
    flushChain(batch, "output");
    flushChain(batch, "forward");
  }
  // Nothing has been sent yet and seq_ is unchanged, so a failure here leaves the kernel and this
  // object as they were.
  if (!addRules(batch, "output", true, rules) || !addRules(batch, "forward", false, rules)) {
    error = "rule set too large";
    return false;
  }
  batch.end();
  // Advanced before talking, so a failed exchange does not have its sequence numbers reused.
  seq_ = seq;
  if (!talk(batch.data(), batch.size(), batch.messages(), firstSeq, seq_ - 1, error)) return false;
  // Set only after the kernel acknowledged every message; a failed first arm leaves the block
  // unarmed.
  armed_ = true;
  return true;
}

// Reads the counter's packet total with a single GETOBJ; when not armed it reports 0 without
// asking the kernel.
bool NftBlock::rejected(uint64_t& packets, std::string& error) {
  packets = 0;
  if (!armed_) return true;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nftnl_obj* counter = nftnl_obj_alloc();
  nftnl_obj_set_u32(counter, NFTNL_OBJ_FAMILY, kFamily);
  nftnl_obj_set_str(counter, NFTNL_OBJ_TABLE, kTable);
  nftnl_obj_set_str(counter, NFTNL_OBJ_NAME, kCounter);
  nftnl_obj_set_u32(counter, NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
  const uint32_t seq = seq_++;
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETOBJ, kFamily, NLM_F_ACK, seq);
  nftnl_obj_nlmsg_build_payload(nlh, counter);
  nftnl_obj_free(counter);
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    error = std::string("netlink send: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
  bool found = false, done = false;
  while (!done) {
    const ssize_t n = mnl_socket_recvfrom(socket_, answer.data(), answer.size());
    if (n < 0) {
      error = std::string("netlink receive: ") + std::strerror(errno);
      return false;
    }
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(m, left);
         m = mnl_nlmsg_next(m, &left)) {
      // Answers carry the request's sequence number. A reply holding the counter is parsed, and
      // the acknowledgement or a DONE ends the wait.
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
        if (e->error != 0) {
          error = std::string("netlink: ") + std::strerror(-e->error);
          return false;
        }
        done = true;
      } else if (m->nlmsg_type == NLMSG_DONE) {
        done = true;
      } else {
        nftnl_obj* got = nftnl_obj_alloc();
        if (nftnl_obj_nlmsg_parse(m, got) == 0) {
          packets = nftnl_obj_get_u64(got, NFTNL_OBJ_CTR_PKTS);
          found = true;
        }
        nftnl_obj_free(got);
      }
    }
  }
  if (!found) error = "counter missing";
  return found;
}

// Deleting the table removes its chains, rules and counter in one message. armed_ stays set when
// this fails, so a later remove tries again.
bool NftBlock::remove(std::string& error) {
  if (!armed_) return true;
  const uint32_t firstSeq = seq_;
  uint32_t seq = seq_;
  Batch batch(seq);
  nftnl_table* t = nftnl_table_alloc();
  nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, kFamily);
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, kTable);
  nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_DELTABLE, 0), t);
  nftnl_table_free(t);
  batch.next();
  batch.end();
  seq_ = seq;
  if (!talk(batch.data(), batch.size(), batch.messages(), firstSeq, seq_ - 1, error)) return false;
  armed_ = false;
  return true;
}

}  // namespace guard
