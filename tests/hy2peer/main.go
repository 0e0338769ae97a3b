// hy2peer runs the official Hysteria2 server for our tests, on loopback only.
//
// Every destination it dials is resolved here: names ending in ".test" and "localhost" mean
// 127.0.0.1, IP literals must be loopback (or inside an -allow block: the networks of
// namespaces a test made), and anything else is refused. It prints
// "listening <addr>" on stdout once the UDP socket is bound.
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/apernet/hysteria/core/v2/server"
)

var errRefused = errors.New("destination refused: not loopback")

// Blocks besides loopback that may be listened on and dialed (-allow).
var allowed []*net.IPNet

func permitted(ip net.IP) bool {
	if ip.IsLoopback() {
		return true
	}
	for _, n := range allowed {
		if n.Contains(ip) {
			return true
		}
	}
	return false
}

// resolve turns "host:port" into a loopback address or refuses it.
func resolve(addr string) (string, error) {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return "", err
	}
	if _, err := strconv.ParseUint(port, 10, 16); err != nil {
		return "", fmt.Errorf("bad port in %q", addr)
	}
	lower := strings.ToLower(host)
	if lower == "localhost" || strings.HasSuffix(lower, ".test") {
		return net.JoinHostPort("127.0.0.1", port), nil
	}
	ip := net.ParseIP(host)
	if ip == nil {
		return "", fmt.Errorf("unknown host %q", host)
	}
	if !permitted(ip) {
		return "", errRefused
	}
	return net.JoinHostPort(ip.String(), port), nil
}

type loopbackOutbound struct{}

func (loopbackOutbound) TCP(reqAddr string) (net.Conn, error) {
	addr, err := resolve(reqAddr)
	if err != nil {
		return nil, err
	}
	return net.Dial("tcp", addr)
}

func (loopbackOutbound) UDP(reqAddr string) (server.UDPConn, error) {
	if _, err := resolve(reqAddr); err != nil {
		return nil, err
	}
	local := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
	if len(allowed) > 0 {
		local = &net.UDPAddr{IP: net.IPv4zero}
	}
	c, err := net.ListenUDP("udp", local)
	if err != nil {
		return nil, err
	}
	return &loopbackUDP{c}, nil
}

func (loopbackOutbound) CheckUDP(reqAddr string) error {
	_, err := resolve(reqAddr)
	return err
}

type loopbackUDP struct{ c *net.UDPConn }

func (u *loopbackUDP) ReadFrom(b []byte) (int, string, error) {
	n, from, err := u.c.ReadFrom(b)
	if from == nil {
		return n, "", err
	}
	return n, from.String(), err
}

func (u *loopbackUDP) WriteTo(b []byte, addr string) (int, error) {
	resolved, err := resolve(addr)
	if err != nil {
		return 0, err
	}
	to, err := net.ResolveUDPAddr("udp", resolved)
	if err != nil {
		return 0, err
	}
	return u.c.WriteTo(b, to)
}

func (u *loopbackUDP) Close() error { return u.c.Close() }

type passwordAuth string

func (p passwordAuth) Authenticate(_ net.Addr, auth string, _ uint64) (bool, string) {
	return auth == string(p), "user"
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to serve on (loopback only)")
	certFile := flag.String("cert", "", "PEM certificate chain")
	keyFile := flag.String("key", "", "PEM private key")
	password := flag.String("password", "", "the one accepted password")
	noUDP := flag.Bool("disable-udp", false, "refuse UDP relaying")
	bandwidth := flag.Uint64("bandwidth", 0, "max bytes per second each way (0: unlimited)")
	watchStdin := flag.Bool("exit-with-stdin", false, "exit when standard input closes (the parent died)")
	allow := flag.String("allow", "", "comma-separated CIDR blocks of a test's own namespaces, allowed besides loopback")
	selfSigned := flag.String("self-signed", "", "make a certificate for this name at start and print its pin (instead of -cert/-key)")
	flag.Parse()
	for _, b := range strings.Split(*allow, ",") {
		if b == "" {
			continue
		}
		_, n, err := net.ParseCIDR(b)
		if err != nil {
			fmt.Fprintln(os.Stderr, "hy2peer: -allow:", err)
			os.Exit(2)
		}
		allowed = append(allowed, n)
	}

	if *watchStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			os.Exit(0)
		}()
	}

	if err := run(*listen, *certFile, *keyFile, *selfSigned, *password, *noUDP, *bandwidth); err != nil {
		fmt.Fprintln(os.Stderr, "hy2peer:", err)
		os.Exit(1)
	}
}

// makeSelfSigned returns a fresh certificate for name and the hex SHA-256 of its DER.
func makeSelfSigned(name string) (tls.Certificate, string, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: name},
		DNSNames:     []string{name},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	sum := sha256.Sum256(der)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, hex.EncodeToString(sum[:]), nil
}

func run(listen, certFile, keyFile, selfSigned, password string, noUDP bool, bandwidth uint64) error {
	host, _, err := net.SplitHostPort(listen)
	if err != nil {
		return err
	}
	if ip := net.ParseIP(host); ip == nil || !permitted(ip) {
		return fmt.Errorf("listen address %q is not loopback", listen)
	}
	if password == "" {
		return errors.New("a password is required")
	}
	var cert tls.Certificate
	if selfSigned != "" {
		var pin string
		if cert, pin, err = makeSelfSigned(selfSigned); err != nil {
			return err
		}
		fmt.Printf("pin %s\n", pin)
	} else if cert, err = tls.LoadX509KeyPair(certFile, keyFile); err != nil {
		return err
	}
	addr, err := net.ResolveUDPAddr("udp", listen)
	if err != nil {
		return err
	}
	conn, err := net.ListenUDP("udp", addr)
	if err != nil {
		return err
	}
	srv, err := server.NewServer(&server.Config{
		TLSConfig:       server.TLSConfig{Certificates: []tls.Certificate{cert}},
		Conn:            conn,
		Outbound:        loopbackOutbound{},
		Authenticator:   passwordAuth(password),
		DisableUDP:      noUDP,
		BandwidthConfig: server.BandwidthConfig{MaxTx: bandwidth, MaxRx: bandwidth},
	})
	if err != nil {
		conn.Close()
		return err
	}
	fmt.Printf("listening %s\n", conn.LocalAddr())
	os.Stdout.Sync()

	var stopping atomic.Bool
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sigs
		stopping.Store(true)
		srv.Close()
	}()
	err = srv.Serve()
	if stopping.Load() {
		return nil
	}
	return err
}
