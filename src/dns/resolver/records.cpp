#include "dns/resolver/records.h"
#include <cctype>
#include <cstring>
#include <string_view>

namespace Tavolen::Dns {

Record::Record(ns_msg* message, int index, unsigned short type) : record_(message, ns_s_an, index) {
    if (record_.type() != type) throw Mismatch(type, record_.type());
}

ARecord::ARecord(ns_msg* message, int index) : Record(message, index, ns_t_a) {
    if (datasize() < 4) throw Mismatch(ns_t_a, ns_t_a);
    std::memcpy(&address_, rdata(), 4);
}

AaaaRecord::AaaaRecord(ns_msg* message, int index) : Record(message, index, ns_t_aaaa) {
    if (datasize() < 16) throw Mismatch(ns_t_aaaa, ns_t_aaaa);
    std::memcpy(&address_, rdata(), 16);
}

NameRecord::NameRecord(ns_msg* message, int index, unsigned short type, std::size_t offset)
    : Record(message, index, type) {
    // the name must begin and end inside the record's data; compression
    // pointers may point anywhere into the message
    if (datasize() <= offset) throw Mismatch(type, type);
    unsigned char const* position = rdata() + offset;
    int used = ns_name_uncompress(ns_msg_base(*message), ns_msg_end(*message), position, target_, sizeof target_);
    if (used < 0 || std::size_t(used) > datasize() - offset) throw Mismatch(type, type);
}

MxRecord::MxRecord(ns_msg* message, int index) : NameRecord(message, index, ns_t_mx, 2) {
    preference_ = ns_get16(rdata());
}

TxtRecord::TxtRecord(ns_msg* message, int index) : Record(message, index, ns_t_txt) {
    unsigned char const* data = rdata();
    std::size_t size = datasize();
    std::size_t position = 0;
    while (position < size && data[position] != 0) {
        std::size_t length = data[position++];
        // a string that runs past the data spoils the record
        if (length > size - position) throw Mismatch(ns_t_txt, ns_t_txt);
        data_.append(reinterpret_cast<char const*>(data + position), length);
        position += length;
    }
}

SpfRecord::SpfRecord(ns_msg* message, int index) : TxtRecord(message, index) {
    if (data_.size() < 6 || data_.compare(0, 6, "v=spf1") != 0) throw Mismatch(ns_t_txt, ns_t_txt);
    if (data_.size() > 6 && data_[6] != ' ') throw Mismatch(ns_t_txt, ns_t_txt);
    offset_ = 6;
    while (offset_ < data_.size() && std::isspace(static_cast<unsigned char>(data_[offset_]))) ++offset_;
}

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

} // namespace

DkimRecord::DkimRecord(ns_msg* message, int index) : TxtRecord(message, index) {
    std::string_view text(data_);
    while (!text.empty()) {
        auto equals = text.find('=');
        if (equals == std::string_view::npos) break;
        std::string_view tag = text.substr(0, equals);
        text.remove_prefix(equals + 1);
        auto semicolon = text.find(';');
        std::string_view value = trimmed(text.substr(0, semicolon));
        text.remove_prefix(semicolon == std::string_view::npos ? text.size() : semicolon + 1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        // the first character of the tag chooses the member
        switch (tag.empty() ? 0 : tag.front()) {
        case 'v': version_ = value; break;
        case 'k': keyType_ = value; break;
        case 's': serviceType_ = value; break;
        case 'h': hashAlgorithms_ = value; break;
        case 'p': publicKey_ = value; break;
        case 't': flags_ = value; break;
        default: break;
        }
    }
    if (!version_.empty() && version_ != "DKIM1") throw Mismatch(ns_t_txt, ns_t_txt);
}

CaaRecord::CaaRecord(ns_msg* message, int index) : Record(message, index, ns_t_caa) {
    unsigned char const* data = rdata();
    std::size_t size = datasize();
    if (size <= 2) throw Mismatch(ns_t_caa, ns_t_caa);
    flags_ = data[0];
    std::size_t length = data[1];
    if (length < 1 || length > 15 || length > size - 2) throw Mismatch(ns_t_caa, ns_t_caa);
    std::memcpy(tag_, data + 2, length);
    tag_[length] = 0;
    value_.assign(reinterpret_cast<char const*>(data + 2 + length), size - 2 - length);
}

TlsaRecord::TlsaRecord(ns_msg* message, int index) : Record(message, index, ns_t_tlsa) {
    unsigned char const* data = rdata();
    if (datasize() < 3) throw Mismatch(ns_t_tlsa, ns_t_tlsa);
    usage_ = data[0];
    selector_ = data[1];
    matching_ = data[2];
    authenticated_ = ns_msg_getflag(*message, ns_f_ad) != 0;
    data_.assign(reinterpret_cast<char const*>(data + 3), datasize() - 3);
}

} // namespace Tavolen::Dns
