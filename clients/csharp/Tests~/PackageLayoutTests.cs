using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The package as Unity's package manager reads it: the manifest's documented fields, the
    // layout it expects, and a .meta file with a unique GUID for every asset (a package installed
    // from Git is read-only, and Unity ignores an asset there that has none).
    [TestFixture]
    public sealed class PackageLayoutTests
    {
        static string PackageDir
        {
            get
            {
                string dir = Environment.GetEnvironmentVariable("NPC_RECALL_PACKAGE_DIR");
                if (string.IsNullOrEmpty(dir)) Assert.Fail("NPC_RECALL_PACKAGE_DIR must name the package's directory");
                return dir;
            }
        }

        static Dictionary<string, object> Manifest()
        {
            return (Dictionary<string, object>)Json.Parse(File.ReadAllText(Path.Combine(PackageDir, "package.json")));
        }

        static string Member(Dictionary<string, object> o, string name)
        {
            object value;
            Assert.IsTrue(o.TryGetValue(name, out value), "package.json has \"" + name + "\"");
            Assert.IsInstanceOf<string>(value, "\"" + name + "\" is a string");
            return (string)value;
        }

        [Test]
        public void ManifestFieldsAreTheOnesUnityDocuments()
        {
            var manifest = Manifest();
            string name = Member(manifest, "name");
            // Reverse domain notation, lower case, at most 214 characters.
            StringAssert.IsMatch(@"^[a-z0-9][a-z0-9_-]*(\.[a-z0-9][a-z0-9_-]*){2,}$", name);
            Assert.LessOrEqual(name.Length, 214);
            StringAssert.IsMatch(@"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$", Member(manifest, "version"));
            StringAssert.IsMatch(@"^20\d\d\.[1-4]$", Member(manifest, "unity"));
            if (manifest.ContainsKey("unityRelease")) StringAssert.IsMatch(@"^\d+[abfp]\d+$", Member(manifest, "unityRelease"));
            Assert.IsNotEmpty(Member(manifest, "displayName").Trim());
            Assert.IsNotEmpty(Member(manifest, "description").Trim());
            if (manifest.ContainsKey("author")) Assert.IsNotEmpty(Member((Dictionary<string, object>)manifest["author"], "name"));
            if (manifest.ContainsKey("dependencies"))
                foreach (var dependency in (Dictionary<string, object>)manifest["dependencies"])
                    StringAssert.IsMatch(@"^\d+\.\d+\.\d+", (string)dependency.Value, dependency.Key);
        }

        [Test]
        public void SamplesAndAssembliesAreWhereTheManifestSays()
        {
            var samples = (List<object>)Manifest()["samples"];
            Assert.IsNotEmpty(samples);
            foreach (Dictionary<string, object> sample in samples)
            {
                Assert.IsNotEmpty(Member(sample, "displayName"));
                Assert.IsNotEmpty(Member(sample, "description"));
                string path = Member(sample, "path");
                StringAssert.StartsWith("Samples~/", path);
                Assert.IsTrue(Directory.GetFiles(Path.Combine(PackageDir, path), "*.cs").Any(), path + " holds the sample's code");
            }
            string[] runtime = Directory.GetFiles(Path.Combine(PackageDir, "Runtime"), "*.asmdef");
            Assert.AreEqual(1, runtime.Length, "one assembly definition for the runtime code");
            var assembly = (Dictionary<string, object>)Json.Parse(File.ReadAllText(runtime[0]));
            Assert.AreEqual(Path.GetFileNameWithoutExtension(runtime[0]), Member(assembly, "name"));
            Assert.AreEqual(true, assembly["noEngineReferences"], "the client needs no engine");
            foreach (string file in new[] { "README.md", "CHANGELOG.md", "LICENSE.md" })
                Assert.IsTrue(File.Exists(Path.Combine(PackageDir, file)), file);
        }

        [Test]
        public void EveryAssetHasAMetaFileWithItsOwnGuid()
        {
            var guids = new Dictionary<string, string>();
            var guidLine = new Regex(@"^guid: ([0-9a-f]{32})$", RegexOptions.Multiline);
            foreach (string asset in Assets(PackageDir))
            {
                string meta = asset + ".meta";
                Assert.IsTrue(File.Exists(meta), "no .meta beside " + asset + ": add one with a new GUID");
                Match guid = guidLine.Match(File.ReadAllText(meta));
                Assert.IsTrue(guid.Success, meta + " has a GUID");
                string other;
                Assert.IsFalse(guids.TryGetValue(guid.Groups[1].Value, out other), meta + " repeats the GUID of " + other);
                guids[guid.Groups[1].Value] = meta;
            }
            foreach (string meta in Directory.GetFiles(PackageDir, "*.meta", SearchOption.AllDirectories))
                Assert.IsTrue(File.Exists(meta.Substring(0, meta.Length - 5)) || Directory.Exists(meta.Substring(0, meta.Length - 5)), meta + " belongs to nothing");
        }

        // The files and folders Unity imports: all but the hidden ones and those ending in '~'.
        static IEnumerable<string> Assets(string dir)
        {
            foreach (string entry in Directory.GetFileSystemEntries(dir))
            {
                string name = Path.GetFileName(entry);
                if (name.StartsWith(".", StringComparison.Ordinal) || name.EndsWith("~", StringComparison.Ordinal) || name.EndsWith(".meta", StringComparison.Ordinal)) continue;
                yield return entry;
                if (Directory.Exists(entry)) foreach (string inner in Assets(entry)) yield return inner;
            }
        }
    }
}
