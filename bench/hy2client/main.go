// hy2client runs the official Hysteria2 client engine behind a SOCKS5 listener, so that the
// benchmark can drive it exactly as it drives tavrel-core's mixed inbound.
//
// It connects lazily (on the first SOCKS request), as our core does, and checks the server by
// the SHA-256 pin of its leaf certificate. It prints "listening <addr>" once the SOCKS socket
// is bound. Only loopback addresses are accepted for both the listener and the server.
package main

import (
	"bytes"
	"crypto/sha256"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"strconv"
	"syscall"

	"github.com/apernet/hysteria/core/v2/client"
)

func main() {
	server := flag.String("server", "", "Hysteria2 server, host:port (loopback)")
	password := flag.String("password", "", "password")
	sni := flag.String("sni", "", "TLS server name")
	pin := flag.String("pin", "", "lower-case hex SHA-256 of the server's leaf certificate")
	listen := flag.String("listen", "127.0.0.1:0", "SOCKS5 listen address (loopback)")
	watchStdin := flag.Bool("exit-with-stdin", false, "exit when standard input closes")
	upMbps := flag.Uint64("up-mbps", 0, "upload bandwidth to send at, Mbit/s (0: the adaptive controller)")
	flag.Parse()

	if *watchStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			os.Exit(0)
		}()
	}
	if err := run(*server, *password, *sni, *pin, *listen, *upMbps*125000); err != nil {
		fmt.Fprintln(os.Stderr, "hy2client:", err)
		os.Exit(1)
	}
}

func loopbackAddr(what, addr string) error {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return err
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("%s address %q is not loopback", what, addr)
	}
	return nil
}

func run(server, password, sni, pin, listen string, maxTx uint64) error {
	if err := loopbackAddr("server", server); err != nil {
		return err
	}
	if err := loopbackAddr("listen", listen); err != nil {
		return err
	}
	want, err := hex.DecodeString(pin)
	if err != nil || len(want) != sha256.Size {
		return errors.New("the pin must be 64 hex digits")
	}
	serverAddr, err := net.ResolveUDPAddr("udp", server)
	if err != nil {
		return err
	}
	config := func() (*client.Config, error) {
		return &client.Config{
			ServerAddr: serverAddr,
			Auth:       password,
			TLSConfig: client.TLSConfig{
				ServerName:         sni,
				InsecureSkipVerify: true,
				VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
					if len(raw) == 0 {
						return errors.New("no certificate")
					}
					sum := sha256.Sum256(raw[0])
					if !bytes.Equal(sum[:], want) {
						return errors.New("certificate pin mismatch")
					}
					return nil
				},
			},
			BandwidthConfig: client.BandwidthConfig{MaxTx: maxTx},
		}, nil
	}
	hy, err := client.NewReconnectableClient(config, nil, true)
	if err != nil {
		return err
	}
	defer hy.Close()

	ln, err := net.Listen("tcp", listen)
	if err != nil {
		return err
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()

	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sigs
		ln.Close()
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return nil
			}
			return err
		}
		go serveSocks(c, hy)
	}
}

// serveSocks answers one SOCKS5 CONNECT without authentication and relays it.
func serveSocks(c net.Conn, hy client.Client) {
	defer c.Close()
	addr, err := readConnect(c)
	if err != nil {
		return
	}
	remote, err := hy.TCP(addr)
	if err != nil {
		c.Write([]byte{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}) // connection refused
		return
	}
	defer remote.Close()
	if _, err := c.Write([]byte{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}); err != nil {
		return
	}
	// The protocol has no half-close: the first direction to end ends both.
	done := make(chan struct{}, 2)
	go func() { io.Copy(remote, c); done <- struct{}{} }()
	go func() { io.Copy(c, remote); done <- struct{}{} }()
	<-done
}

// readConnect reads the greeting and a CONNECT request and returns "host:port".
func readConnect(c net.Conn) (string, error) {
	var head [2]byte
	if _, err := io.ReadFull(c, head[:]); err != nil {
		return "", err
	}
	if head[0] != 5 || head[1] == 0 {
		return "", errors.New("not SOCKS5")
	}
	methods := make([]byte, head[1])
	if _, err := io.ReadFull(c, methods); err != nil {
		return "", err
	}
	if bytes.IndexByte(methods, 0) < 0 {
		c.Write([]byte{5, 0xff})
		return "", errors.New("no acceptable method")
	}
	if _, err := c.Write([]byte{5, 0}); err != nil {
		return "", err
	}
	var req [4]byte
	if _, err := io.ReadFull(c, req[:]); err != nil {
		return "", err
	}
	if req[0] != 5 || req[1] != 1 {
		c.Write([]byte{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}) // command not supported
		return "", errors.New("only CONNECT")
	}
	var host string
	switch req[3] {
	case 1, 4:
		ip := make([]byte, 4)
		if req[3] == 4 {
			ip = make([]byte, 16)
		}
		if _, err := io.ReadFull(c, ip); err != nil {
			return "", err
		}
		host = net.IP(ip).String()
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(c, n[:]); err != nil {
			return "", err
		}
		name := make([]byte, n[0])
		if _, err := io.ReadFull(c, name); err != nil {
			return "", err
		}
		host = string(name)
	default:
		c.Write([]byte{5, 8, 0, 1, 0, 0, 0, 0, 0, 0}) // address type not supported
		return "", errors.New("bad address type")
	}
	var port [2]byte
	if _, err := io.ReadFull(c, port[:]); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(port[:])))), nil
}
