// The DHCP file's components as a script author builds and shares them: trees
// nested as deep as a file or a script makes them (read, walked, changed and
// written without recursion on the machine stack), and a made block filled
// by threads while another adds it to a file and empties it. Run by
// zuvo-python in the sandbox; each script checks its results and prints
// "done" last.
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

// Gives the tests one way to run a script that judges itself: the checks are Python assertions,
// and the C++ side looks at the exit code and the final word.
class PythonDHCPDComponentsTest : public LibraryScriptTest {
 protected:
  void expectDone(const std::string& text) {
    // The helper text goes in front and defines expect(), which scripts call to demand an error of
    // a given class and text. Line numbers in a traceback therefore count the helper's lines too.
    auto r = runScript(std::string(kExpectHelper) + text);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The output must be exactly "done", so a stray print fails the test as well as a script that
    // ends early with code 0.
    EXPECT_EQ(r.out, "done\n") << r.err;
  }
};

TEST_F(PythonDHCPDComponentsTest, DeepFilesAndLongChainsOfMadeBlocks) {
  // A component is indented by one tab per enclosing block, not counting the outermost: the leaf
  // under 50000 added groups gets 50000 tabs, the last of 2001 chained blocks 1999, and the host
  // in the subnet one. Parsed lines keep their own indentation, here none, so the written file
  // without the new host equals the text read. The last parse builds a new tree, after which the
  // old leaf must refuse access with a ValueError.
  expectDone(R"PY(
import ZUVO.Util.File as F

depth = 100000
text = ("subnet 10.0.0.0 netmask 255.0.0.0 {\n" + "group {\n" * depth + 'filename "deep.0";\n' +
        "}\n" * depth + "}\n")
with open("WORK/deep.conf", "w") as f:
    f.write(text)
conf = F.DHCPDConfFile("WORK/deep.conf")
conf.parse()
top = conf.getGlobalBlock()
groups = top.getBlocks("group", recursive=True)
assert len(groups) == depth, len(groups)
deepest = groups[-1]
assert deepest.getParameters_hash("global") == {"filename": "deep.0"}
[parameter] = deepest.getParameters()
assert (parameter.key, parameter.getShifting(), parameter.parentBlock.type) == ("filename", "", "group")
conf.addHost("deep", "00:11:22:33:44:55", "10.0.0.7", "10.0.0.7")
assert conf.getHost("deep")["fixed-address"] == "10.0.0.7"
conf.generate()
written = open("WORK/deep.conf").read()
assert written.replace("\thost deep {\n\t\tfixed-address 10.0.0.7;\n\t\thardware ethernet 00:11:22:33:44:55;\n\t}\n",
                       "") == text, len(written)

# A chain of blocks a script makes, each with the one before as its parent
# and added to it.
parent = top
for i in range(50000):
    block = F.DHCPDConf_Block(-1, parent, "group", ["group"])
    parent.addComponent(block)
    parent = block
leaf = F.DHCPDConf_Parameter(-1, parent, "filename", "leaf.0")
parent.addComponent(leaf)
assert leaf.parentBlock.type == "group" and leaf.getShifting() == "\t" * 50000
assert leaf.parentBlock.getParameters_hash("global")["filename"] == "leaf.0"
assert len(top.getBlocks("group", recursive=True)) == depth + 50000
# Made with a parent, not added: the chain is walked in a loop.
chain = [F.DHCPDConf_Block(-1, None, "group", ["group"])]
for i in range(2000):
    chain.append(F.DHCPDConf_Block(-1, chain[-1], "group", ["group"]))
assert chain[-1].parentBlock.parentBlock.type == "group" and chain[-1].getShifting() == "\t" * 1999
conf.parse()
expect(lambda: leaf.key, ValueError, "no longer part of its file or block")
print("done")
)PY");
}

TEST_F(PythonDHCPDComponentsTest, AMadeBlockFilledByThreadsWhileAddedAndEmptied) {
  // The barrier of three lets both fillers and the mover start together. The names p1-0 to p1-39
  // and p2-0 to p2-39 differ, so a name found twice means a parameter was added twice. How many of
  // the 80 survive a round depends on timing, so the script adds up what it finds after the
  // threads have ended and demands the same total from the file once it is written and parsed
  // again.
  expectDone(R"PY(
import threading
import ZUVO.Util.File as F

with open("WORK/dhcpd.conf", "w") as f:
    f.write("subnet 10.0.0.0 netmask 255.0.0.0 {\n}\n")
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
[subnet] = conf.getGlobalBlock().getBlocks("subnet")
added = 0
for round in range(100):
    block = F.DHCPDConf_Block(-1, None, "group", ["group"])
    start = threading.Barrier(3)
    def fill(n):
        start.wait()
        for i in range(40):
            block.addComponent(F.DHCPDConf_Parameter(-1, None, "p%d-%d" % (n, i), "v"))
    def move():
        start.wait()
        subnet.addComponent(block)
        for i in range(10):
            block.removeComponents()
    threads = [threading.Thread(target=fill, args=(n,)) for n in (1, 2)] + [threading.Thread(target=move)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Every parameter is there once or gone, each in the block, which is
    # the subnet's.
    names = [c.key for c in block.getComponents()]
    assert len(set(names)) == len(names), names
    assert all(c.parentBlock.type == "group" for c in block.getComponents())
    assert block.parentBlock.settings == subnet.settings
    added += len(names)
conf.generate()
conf.parse()
assert sum(len(g.getComponents()) for g in conf.getGlobalBlock().getBlocks("group", recursive=True)) == added
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
