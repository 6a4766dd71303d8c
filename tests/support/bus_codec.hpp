// Test helpers around the fake service's own bus codec
// (tests/support/fake_service/bus_codec.py) and its JSON descriptions, in
// which a byte string is {"$bin": "<hex>"}.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::test {

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

/// Description -> value with bytes.
inline Value fromDescription(const Value& v) {
  if (v.isMap()) {
    const Map& m = v.asMap();
    if (m.size() == 1 && m.contains("$bin")) return Value(Bytes{unhex(m.at("$bin").asText())});
    Map out;
    for (const auto& [k, e] : m) out.append(k, fromDescription(e));
    return Value(std::move(out));
  }
  if (v.isList()) {
    List out;
    for (const auto& e : v.asList()) out.push_back(fromDescription(e));
    return Value(std::move(out));
  }
  return v;
}

/// Value -> description (bytes marked).
inline Value toDescription(const Value& v) {
  if (v.isBytes()) return Value::map({{"$bin", common::hexlify(v.asBytes().data)}});
  if (v.isMap()) {
    Map out;
    for (const auto& [k, e] : v.asMap()) out.append(k, toDescription(e));
    return Value(std::move(out));
  }
  if (v.isList()) {
    List out;
    for (const auto& e : v.asList()) out.push_back(toDescription(e));
    return Value(std::move(out));
  }
  return v;
}

/// Exact text of a description: key order and kinds (true is no 1) count.
inline std::string exact(const Value& v) { return json_encode(toDescription(v)); }

inline std::string busCodecPath() { return std::string(ZUVO_TEST_SOURCE_DIR) + "/support/fake_service/bus_codec.py"; }

/// The fake's frames of the values (MessagePack, or LZ4 frames of it).
inline std::vector<std::string> fakeEncode(const std::vector<Value>& values, bool lz4 = false) {
  List descriptions;
  for (const auto& v : values) descriptions.push_back(toDescription(v));
  std::vector<std::string> args{ZUVO_TEST_PYTHON, busCodecPath(), "encode-all"};
  if (lz4) args.push_back("--lz4");
  auto r = runProcess(args, json_encode(Value(std::move(descriptions))));
  if (r.exitCode != 0) throw RuntimeError("bus codec failed: " + r.err);
  std::vector<std::string> frames;
  const Value answer = json_decode(r.out);
  for (const auto& f : answer.asList()) frames.push_back(unhex(f.asText()));
  return frames;
}

/// The fake's reading of frames: values with bytes, or a map {"$error": text}.
inline std::vector<Value> fakeDecode(const std::vector<std::string>& frames, bool lz4 = false) {
  List hex;
  for (const auto& f : frames) hex.emplace_back(common::hexlify(f));
  std::vector<std::string> args{ZUVO_TEST_PYTHON, busCodecPath(), "decode-all"};
  if (lz4) args.push_back("--lz4");
  auto r = runProcess(args, json_encode(Value(std::move(hex))));
  if (r.exitCode != 0) throw RuntimeError("bus codec failed: " + r.err);
  std::vector<Value> out;
  const Value answer = json_decode(r.out);
  for (const auto& d : answer.asList()) out.push_back(fromDescription(d));
  return out;
}

}  // namespace zuvo::test
