#!/usr/bin/python3
# A raw SMB2 client (python3-impacket) for the tests: one guest session on
# 127.0.0.1:<port>, share <share>, then each operation in turn, one request
# each, printing what the server answered, one line an operation:
#   fsinfo                      -> "fsinfo 0x<status> <total> <caller free> <actual free> <bytes a unit>"
#   write <name> <offset> <length> <byte>
#                               -> "write 0x<status> <count>"   (one WRITE of length bytes of value byte)
#   fill <name> <offset> <length> <byte> <most>
#                               -> one "write ..." line a WRITE: writes of length bytes one after the
#                                  other from offset (each where the last one's Count ended) until one
#                                  fails, at most <most> of them
#   allocate <name> <size>      -> "allocate 0x<status>"        (SET_INFO FileAllocationInformation)
#   hold <name> <size>          -> "allocate 0x<status>" and the fsinfo line, asked while the file
#                                  is still open
# Files are opened (made when missing) for each operation and closed after.
#   smb-raw-client.py <port> <share> <operation> [<operation> ...]
# (each operation one argument, its words separated by spaces)
import struct
import sys

from impacket import smb3structs
from impacket.smb3 import SessionError
from impacket.smbconnection import SMBConnection

FILE_ALLOCATION_INFORMATION = 19
FILE_FS_FULL_SIZE_INFORMATION = 7


def status_of(error):
    return error.get_error_code() if isinstance(error, SessionError) else 0xC0000001


def open_file(conn, tid, name):
    return conn._SMBConnection.create(tid, name, smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA,
                                      smb3structs.FILE_SHARE_READ | smb3structs.FILE_SHARE_WRITE, 0,
                                      smb3structs.FILE_OPEN_IF, 0)


def raw_write(smb, tid, fid, data, offset):
    """One WRITE request, its status and Count as they came (no retry of
    the rest after a short count)."""
    packet = smb.SMB_PACKET()
    packet['Command'] = smb3structs.SMB2_WRITE
    packet['TreeID'] = tid
    packet['CreditCharge'] = 1 + (len(data) - 1) // 65536
    request = smb3structs.SMB2Write()
    request['FileID'] = fid
    request['Length'] = len(data)
    request['Offset'] = offset
    request['WriteChannelInfoOffset'] = 0
    request['Buffer'] = data
    packet['Data'] = request
    answer = smb.recvSMB(smb.sendSMB(packet))
    if answer['Status'] != 0:
        return answer['Status'], 0
    return 0, smb3structs.SMB2Write_Response(answer['Data'])['Count']


def fsinfo(smb, tid, fid):
    try:
        blob = smb.queryInfo(tid, fid, infoType=smb3structs.SMB2_0_INFO_FILESYSTEM,
                             fileInfoClass=FILE_FS_FULL_SIZE_INFORMATION)
        total, caller, actual, sectors, sector = struct.unpack('<QQQII', blob[:32])
        print('fsinfo 0x0 %d %d %d %d' % (total, caller, actual, sectors * sector))
    except SessionError as e:
        print('fsinfo 0x%x' % status_of(e))


def allocate(smb, tid, fid, size):
    try:
        smb.setInfo(tid, fid, struct.pack('<q', size), fileInfoClass=FILE_ALLOCATION_INFORMATION)
        print('allocate 0x0')
    except SessionError as e:
        print('allocate 0x%x' % status_of(e))


def main():
    port, share, operations = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    conn = SMBConnection('127.0.0.1', '127.0.0.1', sess_port=port, preferredDialect=smb3structs.SMB2_DIALECT_21)
    conn.login('', '')
    tid = conn.connectTree(share)
    smb = conn._SMBConnection
    for operation in operations:
        words = operation.split(' ')
        if words[0] == 'fsinfo':
            fid = open_file(conn, tid, '')
            fsinfo(smb, tid, fid)
            smb.close(tid, fid)
        elif words[0] == 'write':
            name, offset, length, value = words[1], int(words[2]), int(words[3]), int(words[4])
            fid = open_file(conn, tid, name)
            status, count = raw_write(smb, tid, fid, bytes([value]) * length, offset)
            print('write 0x%x %d' % (status, count))
            smb.close(tid, fid)
        elif words[0] == 'fill':
            name, offset, length, value, most = words[1], int(words[2]), int(words[3]), int(words[4]), int(words[5])
            fid = open_file(conn, tid, name)
            for _ in range(most):
                status, count = raw_write(smb, tid, fid, bytes([value]) * length, offset)
                print('write 0x%x %d' % (status, count))
                if status != 0:
                    break
                offset += count
            smb.close(tid, fid)
        elif words[0] in ('allocate', 'hold'):
            fid = open_file(conn, tid, words[1])
            allocate(smb, tid, fid, int(words[2]))
            if words[0] == 'hold':
                fsinfo(smb, tid, fid)
            smb.close(tid, fid)
        else:
            print('unknown operation %s' % operation)
        sys.stdout.flush()
    conn.logoff()


if __name__ == '__main__':
    main()
