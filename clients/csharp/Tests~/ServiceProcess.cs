using System;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Threading;

using NUnit.Framework;

namespace NpcRecall.Tests
{
    // One npc-recall service with its own stand-in model server, each a process started from the
    // directory NPC_RECALL_BIN_DIR names, on free loopback ports, its stores in a temporary
    // directory that Dispose removes. The Ollama host points at a closed port, so a reply asked
    // of "llama" or "mistral" fails. Not thread-safe.
    sealed class ServiceProcess : IDisposable
    {
        readonly Process fake;
        readonly Process service;

        public readonly int Port;
        public readonly string Directory;
        public string StoreDir { get { return Path.Combine(Directory, "vector_stores"); } }

        public ServiceProcess(int pieceMs)
        {
            string bin = Environment.GetEnvironmentVariable("NPC_RECALL_BIN_DIR");
            if (string.IsNullOrEmpty(bin)) throw new InvalidOperationException("NPC_RECALL_BIN_DIR must name the directory of the built binaries");
            Directory = Path.Combine(Path.GetTempPath(), "npc-recall-cs-" + Guid.NewGuid().ToString("N"));
            System.IO.Directory.CreateDirectory(Directory);
            int fakePort = FreePort(), deadPort = FreePort();
            Port = FreePort();
            fake = Start(Path.Combine(bin, "npc-recall-fake-llm"), "--port " + fakePort + " --piece-ms " + pieceMs, "fake.log", null);
            WaitForPort(fakePort);
            service = Start(Path.Combine(bin, "npc-recall"), "", "service.log", info =>
            {
                info.EnvironmentVariables["OPENAI_API_KEY"] = "test-key";
                info.EnvironmentVariables["OPENAI_BASE_URL"] = "http://127.0.0.1:" + fakePort + "/v1";
                info.EnvironmentVariables["OLLAMA_HOST"] = "127.0.0.1:" + deadPort;
                info.EnvironmentVariables["NPC_RECALL_PORT"] = Port.ToString();
                info.EnvironmentVariables["NPC_RECALL_STORE_DIR"] = StoreDir;
                info.EnvironmentVariables["NPC_RECALL_MODEL_TIMEOUT_S"] = "60";  // longer than any scripted reply
            });
            WaitForPort(Port);
        }

        public NpcRecallClient Client() { return new NpcRecallClient(Port); }

        public string Log { get { return File.ReadAllText(Path.Combine(Directory, "service.log")); } }

        // Sends the service SIGKILL (nothing of it runs on) or SIGTERM (it stops as it chooses).
        public void Signal(string signal)
        {
            if (signal == "KILL") service.Kill();
            else Process.Start("kill", "-" + signal + " " + service.Id).WaitForExit();
            service.WaitForExit(10000);
        }

        Process Start(string program, string arguments, string log, Action<ProcessStartInfo> configure)
        {
            // Through a shell so that the output goes to a file, never to a pipe that could fill.
            var info = new ProcessStartInfo("/bin/sh", "-c \"exec '" + program + "' " + arguments + " > " + log + " 2>&1\"")
            {
                UseShellExecute = false,
                WorkingDirectory = Directory,
            };
            if (configure != null) configure(info);
            return Process.Start(info);
        }

        static int FreePort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }

        static void WaitForPort(int port)
        {
            var deadline = DateTime.UtcNow.AddSeconds(15);
            while (true)
            {
                try
                {
                    using (var probe = new TcpClient()) { probe.Connect(IPAddress.Loopback, port); return; }
                }
                catch (SocketException)
                {
                    if (DateTime.UtcNow > deadline) throw new TimeoutException("nothing listens on port " + port);
                    Thread.Sleep(20);
                }
            }
        }

        public void Dispose()
        {
            foreach (var process in new[] { service, fake })
            {
                try { if (!process.HasExited) { process.Kill(); process.WaitForExit(5000); } } catch (InvalidOperationException) { }
            }
            try { System.IO.Directory.Delete(Directory, true); } catch (IOException) { }
        }
    }

    // The service most tests share, started once for the whole run: pieces 40 ms apart.
    [SetUpFixture]
    public sealed class SharedService
    {
        public const int PieceMs = 40;
        internal static ServiceProcess Instance;

        [SetUp]
        public void StartService() { Instance = new ServiceProcess(PieceMs); }

        [TearDown]
        public void StopService() { Instance.Dispose(); }
    }
}
